#ifndef ZORV_TESTS_CLIENT_TORRENT_BENCODE_TEST_UTIL_H
#define ZORV_TESTS_CLIENT_TORRENT_BENCODE_TEST_UTIL_H

// A canonical text of a bencoded value built with the walker under test, so that it can be
// compared with other decoders: integers in decimal, strings in lower-case hex between
// quotes, lists [a,b], dictionaries {k:v,...} with their entries sorted by key bytes. Also the
// re-encoding of the same value (dictionary entries in input order), for round trips.

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torrent/Bencode.h"

namespace torrent_test {

inline std::string Hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Decodes one value at the start of in: its canonical text and re-encoding; false on failure.
// With intsAsText integers read as the strings of their digits (Perl's decoder keeps no difference).
inline bool Canonical(std::string_view in, std::string& text, std::string& encoded, size_t& consumed,
                      bool intsAsText = false) {
  using namespace i2p::torrents;
  if (in.empty()) return false;
  if (in[0] == 'i') {
    int64_t v;
    consumed = ExtractInteger(in, v);
    if (!consumed) return false;
    text = intsAsText ? "\"" + Hex(std::to_string(v)) + "\"" : std::to_string(v);
    encoded = CreateInteger(v);
    return true;
  }
  if (in[0] == 'l') {
    std::vector<std::string> texts;
    std::string enc = "l";
    bool ok = true;
    consumed = ParseList(in, [&](std::string_view rest) -> size_t {
      std::string t, e;
      size_t n;
      if (!Canonical(rest, t, e, n, intsAsText)) {
        ok = false;
        return 0;
      }
      texts.push_back(t);
      enc += e;
      return n;
    });
    if (!consumed || !ok) return false;
    text = "[";
    for (size_t i = 0; i < texts.size(); i++) text += (i ? "," : "") + texts[i];
    text += "]";
    encoded = enc + "e";
    return true;
  }
  if (in[0] == 'd') {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string enc = "d";
    bool ok = true;
    consumed = ParseDictionary(in, [&](std::string_view key, std::string_view rest) -> size_t {
      std::string t, e;
      size_t n;
      if (!Canonical(rest, t, e, n, intsAsText)) {
        ok = false;
        return 0;
      }
      entries.emplace_back(std::string(key), t);
      enc += std::to_string(key.size()) + ":" + std::string(key) + e;
      return n;
    });
    if (!consumed || !ok) return false;
    std::sort(entries.begin(), entries.end());
    text = "{";
    for (size_t i = 0; i < entries.size(); i++)
      text += (i ? "," : "") + ("\"" + Hex(entries[i].first) + "\":") + entries[i].second;
    text += "}";
    encoded = enc + "e";
    return true;
  }
  std::string_view s;
  consumed = ExtractString(in, s);
  if (!consumed) return false;
  text = "\"" + Hex(s) + "\"";
  encoded = s.empty() ? std::string("0:") : CreateString(s);
  return true;
}

inline std::string CanonicalText(std::string_view in, bool intsAsText = false) {
  std::string t, e;
  size_t n;
  return Canonical(in, t, e, n, intsAsText) && n == in.size() ? t : std::string("<invalid>");
}

}  // namespace torrent_test

#endif

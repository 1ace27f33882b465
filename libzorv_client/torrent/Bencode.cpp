/*
 * Reads and writes bencode on plain byte views. The walkers ParseDictionary and ParseList offer
 * each value to a callback, and whatever it declines goes to SkipElement, which calls the walkers
 * again without a callback and one level deeper. Positions advance by the byte counts that the
 * extractors return, so a 0 from any of them means no progress and ends the walk. Writing goes the
 * other way: CreateString and CreateInteger encode single values, and the dictionary and list
 * joiners paste such finished pieces together without encoding them again.
 */
#include "torrent/Bencode.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace i2p {
namespace torrents {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leading zeros skipped, then digits up to the first non-digit, starting at pos and stopping
// before end. Fails without a digit at pos or when the value exceeds max.
bool ReadDecimal(std::string_view in, size_t pos, size_t end, uint64_t max, uint64_t& value) {
  // Tested before the zeros are skipped, so "0" and "000" read as 0 while an empty field fails.
  if (pos >= end || !IsDigit(in[pos])) return false;
  while (pos < end && in[pos] == '0') pos++;
  value = 0;
  for (; pos < end && IsDigit(in[pos]); pos++) {
    uint64_t d = uint64_t(in[pos] - '0');
    // Tests before multiplying, so value * 10 + d can't wrap. With max 9223372036854775807 and
    // 922337203685477580 read so far, a next digit 7 passes and 8 fails.
    if (value > (max - d) / 10) return false;
    value = value * 10 + d;
  }
  return true;
}

}  // namespace

size_t ExtractString(std::string_view in, std::string_view& result) {
  const void* colon = in.empty() ? nullptr : std::memchr(in.data(), ':', in.size());
  if (!colon) return 0;
  size_t colonPos = static_cast<const char*>(colon) - in.data();
  uint64_t length;
  if (!ReadDecimal(in, 0, colonPos, std::numeric_limits<uint64_t>::max(), length)) return 0;
  size_t start = colonPos + 1;
  // Compares with the bytes left instead of adding to start, since a huge length could wrap the
  // sum. For "4:spam" start is 2, 4 bytes are left and 6 is returned; "0:" gives an empty string
  // and returns 2.
  if (length > in.size() - start) return 0;
  result = in.substr(start, length);
  return start + length;
}

size_t ExtractInteger(std::string_view in, int64_t& result) {
  if (in.empty() || in[0] != 'i') return 0;
  size_t e = in.find('e');
  if (e == std::string_view::npos) return 0;
  size_t pos = 1;
  bool negative = false;
  if (pos < e && in[pos] == '-') {
    negative = true;
    pos++;
  }
  // The negative range reaches one further than the positive one, so the limit depends on the
  // sign. The magnitude stays unsigned and is negated by wrapping from 0, which also covers the
  // lowest int64_t; "i-42e" gives -42 and returns 5.
  const uint64_t max = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t magnitude;
  if (!ReadDecimal(in, pos, e, max, magnitude)) return 0;
  result = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
  return e + 1;
}

size_t SkipElement(std::string_view in, unsigned level) {
  if (level > BENCODE_MAX_SKIP_LEVEL || in.empty()) return 0;
  switch (in[0]) {
    case 'd':
      return ParseDictionary(in, nullptr, level + 1);
    case 'l':
      return ParseList(in, nullptr, level + 1);
    case 'i': {
      int64_t v;
      return ExtractInteger(in, v);
    }
    default: {
      std::string_view s;
      return ExtractString(in, s);
    }
  }
}

size_t ParseDictionary(std::string_view in, DictionaryCallback callback, unsigned level) {
  if (in.size() < 2 || in[0] != 'd') return 0;
  size_t pos = 1;
  // The size check above and the one at the loop's end keep pos inside the input here. An input
  // that stops before its closing 'e' therefore fails instead of being read past its end.
  while (in[pos] != 'e') {
    std::string_view key;
    size_t k = ExtractString(in.substr(pos), key);
    if (!k) return 0;
    pos += k;
    std::string_view rest = in.substr(pos);
    size_t v = callback ? callback(key, rest) : 0;
    // A count beyond the input would put pos outside the view, so a callback that returns one
    // raises an exception rather than a parse failure.
    if (v > rest.size()) throw std::out_of_range("bencode: callback consumed beyond its input");
    if (!v) v = SkipElement(rest, level);
    if (!v) {
      // a last key without a value is accepted
      if (!rest.empty() && rest[0] == 'e') return pos + 1;
      return 0;
    }
    pos += v;
    if (pos >= in.size()) return 0;
  }
  return pos + 1;
}

size_t ParseList(std::string_view in, ListCallback callback, unsigned level) {
  if (in.size() < 2 || in[0] != 'l') return 0;
  size_t pos = 1;
  while (in[pos] != 'e') {
    std::string_view rest = in.substr(pos);
    size_t v = callback ? callback(rest) : 0;
    if (v > rest.size()) throw std::out_of_range("bencode: callback consumed beyond its input");
    if (!v) v = SkipElement(rest, level);
    if (!v) return 0;
    pos += v;
    if (pos >= in.size()) return 0;
  }
  return pos + 1;
}

size_t ParseStringList(std::string_view in, std::vector<std::string_view>& result) {
  return ParseList(in, [&result](std::string_view rest) -> size_t {
    // Returning 0 makes the walker skip these elements. A string that can't be extracted also
    // returns 0, but then the walker's own attempt fails too and so does the list.
    if (rest.empty() || rest[0] == 'i' || rest[0] == 'l' || rest[0] == 'd') return 0;
    std::string_view s;
    size_t n = ExtractString(rest, s);
    if (n) result.push_back(s);
    return n;
  });
}

size_t ParseDictionaryToMap(std::string_view in, std::map<std::string_view, std::string_view>& result) {
  size_t n = ParseDictionary(in, [&result](std::string_view key, std::string_view rest) -> size_t {
    // Skipping measures the value, so the map holds it with its prefix: "d1:ai5ee" stores "i5e"
    // under "a".
    size_t v = SkipElement(rest, 0);
    if (v) result.emplace(key, rest.substr(0, v));
    return v;
  });
  if (!n) result.clear();
  return n;
}

std::string CreateString(std::string_view s) {
  // Empty input gives no bytes at all rather than "0:", and JoinDictionary relies on this to drop
  // the pair.
  if (s.empty()) return {};
  std::string out = std::to_string(s.size());
  out += ':';
  out.append(s);
  return out;
}

std::string CreateInteger(int64_t value) { return "i" + std::to_string(value) + "e"; }

namespace {
template <typename Entries>
std::string JoinDictionary(const Entries& entries) {
  std::string out = "d";
  for (const auto& [key, value] : entries) {
    if (key.empty() || value.empty()) continue;
    out += CreateString(key);
    out.append(value);
  }
  out += 'e';
  return out;
}
template <typename Elements>
std::string JoinList(const Elements& elements) {
  std::string out = "l";
  for (const auto& e : elements) out.append(e);
  out += 'e';
  return out;
}
}  // namespace

std::string CreateDictionary(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  return JoinDictionary(entries);
}
std::string CreateDictionary(const std::vector<std::pair<std::string_view, std::string_view>>& entries) {
  return JoinDictionary(entries);
}
std::string CreateList(std::initializer_list<std::string_view> elements) { return JoinList(elements); }
std::string CreateList(const std::vector<std::string>& elements) { return JoinList(elements); }

}  // namespace torrents
}  // namespace i2p

/*
 * Converts a sorted option map to and from its size-prefixed byte form. ReadFrom takes the size
 * field and hands the rest to Parse, which stores well-formed entries through Insert and stops at
 * the first malformed one; WriteTo walks the map in key order and fills in the size last. Lookups
 * return views into the stored strings, and typed lookups parse that text on each call.
 */
#include "util/Mapping.h"

#include <algorithm>
#include <cstring>

#include "util/Log.h"

namespace i2p {
namespace util {

static constexpr uint8_t kKeyValueSeparator = '=';
static constexpr uint8_t kEntryTerminator = ';';

size_t Mapping::ReadFrom(const uint8_t* buf, size_t len) {
  if (len < 2) return 0;
  size_t size = (size_t(buf[0]) << 8) | buf[1];
  return Parse(size, buf + 2, len - 2) + 2;
}

size_t Mapping::Parse(size_t size, const uint8_t* buf, size_t len) {
  if (!size || size > len) return 0;
  // Every offset below stays inside [0, size): each length byte is limited to what remains
  // before it is used.
  size_t p = 0;
  // An entry has 4 fixed bytes besides key and value: for 01 61 3d 01 62 3b, next is 0 + 1 + 1 + 4
  // = 6. A malformed entry ends the loop, but those before it stay and the full size is still
  // returned.
  while (p < size) {
    size_t keyLen = buf[p];
    if (p + keyLen + 2 > size) {
      LogPrint(eLogWarning, "Mapping: Param length ", std::min(keyLen, size - p - 1), " is too long");
      break;
    }
    std::string_view key(reinterpret_cast<const char*>(buf + p + 1), keyLen);
    if (buf[p + keyLen + 1] != kKeyValueSeparator) {
      LogPrint(eLogWarning, "Mapping: Unexpected character ", char(buf[p + keyLen + 1]), " instead '=' after ",
               key);
      break;
    }
    size_t valueLen = 0;
    // A value cut to this limit fills the block to its end and leaves no room for ';', so the next
    // > size test below rejects it.
    if (p + keyLen + 2 < size) valueLen = std::min<size_t>(buf[p + keyLen + 2], size - p - keyLen - 3);
    size_t next = p + keyLen + valueLen + 4;
    if (next > size) {
      LogPrint(eLogWarning, "Mapping: Value length ", valueLen, " is too long");
      break;
    }
    std::string_view value(reinterpret_cast<const char*>(buf + p + keyLen + 3), valueLen);
    if (buf[p + keyLen + valueLen + 3] != kEntryTerminator) {
      LogPrint(eLogWarning, "Mapping: Unexpected character ", char(buf[p + keyLen + valueLen + 3]),
               " instead ';' after ", value);
      break;
    }
    Insert(key, value);
    p = next;
  }
  return size;
}

size_t Mapping::WriteTo(uint8_t* buf, size_t len) const {
  if (len < 2) return 0;
  // The size field cannot describe more than 65535 entry bytes.
  len = std::min(len, kMaxWireLength);
  size_t r = 2;
  for (const auto& [key, value] : m_Options) {
    if (r >= len) break;
    // The lengths are tested before clipping: key 1 and value 300 ask for 305 bytes although 260
    // would be written. The first entry that fails ends the output, even if a later one would fit.
    if (len - r < key.size() + value.size() + 4) break;
    size_t k = std::min(key.size(), kMaxItemLength);
    size_t v = std::min(value.size(), kMaxItemLength);
    buf[r] = uint8_t(k);
    memcpy(buf + r + 1, key.data(), k);
    buf[r + k + 1] = kKeyValueSeparator;
    buf[r + k + 2] = uint8_t(v);
    memcpy(buf + r + k + 3, value.data(), v);
    buf[r + k + v + 3] = kEntryTerminator;
    r += k + v + 4;
  }
  buf[0] = uint8_t((r - 2) >> 8);
  buf[1] = uint8_t(r - 2);
  return r;
}

std::string_view Mapping::Get(std::string_view name) const {
  auto it = m_Options.find(name);
  // An absent name looks the same as an empty value; Contains tells them apart.
  if (it == m_Options.end()) return {};
  return it->second;
}

bool Mapping::Get(std::string_view name, bool& out) const {
  // An absent or empty option leaves out untouched, while text that fails to parse sets it to
  // false.
  auto v = Get(name);
  if (v.empty()) return false;
  return ParseBool(v, out);
}

bool Mapping::ParseBool(std::string_view s, bool& out) {
  out = false;
  if (s == "true") {
    out = true;
    return true;
  }
  if (s == "false") return true;
  int32_t n = 0;
  auto ec = ParseInteger(s, n);
  if (ec != std::errc()) {
    LogPrint(eLogError, "Mapping: Unable to parse bool param value ", s, ": ", std::make_error_code(ec).message());
    return false;
  }
  out = n != 0;
  return true;
}

bool Mapping::Insert(std::string_view name, std::string_view value) {
  // emplace keeps the value already held, so of repeated keys in parsed input the first wins.
  return m_Options.emplace(std::string(name), std::string(value)).second;
}

bool Mapping::Contains(std::string_view name) const { return m_Options.find(name) != m_Options.end(); }

std::string_view ReadPrefixedString(const uint8_t* buf, size_t len) {
  if (!len) return {};
  size_t l = std::min<size_t>(buf[0], len - 1);
  return std::string_view(reinterpret_cast<const char*>(buf + 1), l);
}

size_t WritePrefixedString(const char* text, size_t textLen, uint8_t* out, size_t outLen) {
  if (!outLen) return 0;
  size_t n = std::min({textLen, outLen - 1, Mapping::kMaxItemLength});
  out[0] = uint8_t(n);
  // With n at 0 text may be null, which memcpy must not be given.
  if (n) memcpy(out + 1, text, n);
  return n + 1;
}

}  // namespace util
}  // namespace i2p

#ifndef ZORV_MAPPING_H
#define ZORV_MAPPING_H

// The I2P Mapping: text options exchanged on the wire as a 2-byte big-endian size followed by
// entries of the form <len>key=<len>value; . Also the one-byte length-prefixed I2P String.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace i2p {
namespace util {

class Mapping {
 public:
  // Longest key or value one entry can carry (its length is one byte).
  static constexpr size_t kMaxItemLength = 255;
  // Largest buffer WriteTo fills: the size field holds at most 65535 entry bytes.
  static constexpr size_t kMaxWireLength = 2 + 0xFFFF;

  Mapping() = default;

  // Reads a whole mapping (size field and entries); returns the bytes consumed, 0 when
  // fewer than 2 bytes are given.
  size_t ReadFrom(const uint8_t* buf, size_t len);
  // Parses S entry bytes from buf, which holds len bytes; returns S, or 0 when S is 0 or
  // larger than len. Entries are added to the ones already held.
  size_t Parse(size_t size, const uint8_t* buf, size_t len);
  // Writes the size field and as many entries (in key order) as fit; returns 2 + entry bytes.
  size_t WriteTo(uint8_t* buf, size_t len) const;

  std::string_view Get(std::string_view name) const;

  template <typename T>
  std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, bool> Get(std::string_view name,
                                                                                 T& out) const {
    auto v = Get(name);
    if (v.empty()) return false;
    T value{};
    if (ParseInteger(v, value) != std::errc()) return false;
    out = value;
    return true;
  }
  bool Get(std::string_view name, bool& out) const;

  bool Insert(std::string_view name, std::string_view value);
  template <typename T>
  std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, bool> Insert(std::string_view name,
                                                                                    T value) {
    return Insert(name, std::string_view(std::to_string(value)));
  }
  bool Insert(std::string_view name, const char* value) { return Insert(name, std::string_view(value)); }
  bool Insert(std::string_view name, const std::string& value) { return Insert(name, std::string_view(value)); }

  bool Contains(std::string_view name) const;
  void Clear() { m_Options.clear(); }
  bool IsEmpty() const { return m_Options.empty(); }
  size_t GetSize() const { return m_Options.size(); }

  auto begin() const { return m_Options.begin(); }
  auto end() const { return m_Options.end(); }

  // "true"/"false", or a signed 32-bit number (non-zero is true); logs the failure otherwise.
  static bool ParseBool(std::string_view s, bool& out);

  // Decimal: an optional "-" (signed types only), then digits; parsing stops at the first
  // non-digit. No digits or a value that does not fit the type fails.
  template <typename T>
  static std::errc ParseInteger(std::string_view s, T& out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
    return r.ec;
  }

 private:
  std::map<std::string, std::string, std::less<>> m_Options;
};

// I2P String: one length byte L, then L bytes (limited to what the buffer holds).
std::string_view ReadPrefixedString(const uint8_t* buf, size_t len);
// Writes min(textLen, outLen - 1, 255) bytes behind their length byte; 0 when outLen is 0.
size_t WritePrefixedString(const char* text, size_t textLen, uint8_t* out, size_t outLen);

}  // namespace util
}  // namespace i2p

#endif

#ifndef ZORV_TAG_H
#define ZORV_TAG_H

// A fixed-size byte string (ident hashes, routing keys, session tags) with its I2P Base64 and
// Base32 text forms.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/Base.h"

namespace i2p {
namespace data {

template <size_t Size>
class Tag {
  static_assert(Size >= 8, "Tag must be at least 8 bytes long");

 public:
  Tag() { std::memset(m_Buf, 0, Size); }
  explicit Tag(const uint8_t* buf) {
    if (buf)
      std::memcpy(m_Buf, buf, Size);
    else
      std::memset(m_Buf, 0, Size);
  }

  static constexpr size_t size() { return Size; }
  uint8_t* data() { return m_Buf; }
  const uint8_t* data() const { return m_Buf; }
  operator uint8_t*() { return m_Buf; }
  operator const uint8_t*() const { return m_Buf; }

  bool operator==(const Tag& other) const { return std::memcmp(m_Buf, other.m_Buf, Size) == 0; }
  bool operator!=(const Tag& other) const { return !(*this == other); }
  bool operator<(const Tag& other) const { return std::memcmp(m_Buf, other.m_Buf, Size) < 0; }

  bool IsZero() const {
    uint8_t acc = 0;
    for (size_t i = 0; i < Size; i++) acc |= m_Buf[i];
    return acc == 0;
  }
  void Fill(uint8_t c) { std::memset(m_Buf, c, Size); }

  // First 8 bytes as a native integer, for hashing into tables.
  uint64_t GetLL() const {
    uint64_t v;
    std::memcpy(&v, m_Buf, sizeof(v));
    return v;
  }

  std::string ToBase64() const { return EncodeBase64(m_Buf, Size); }
  std::string ToShortBase64() const { return ToBase64().substr(0, 4); }
  std::string ToBase32() const { return EncodeBase32(m_Buf, Size); }
  // Number of bytes decoded; the tag is changed only when the text decodes to exactly Size bytes.
  size_t FromBase64(const std::string& s) {
    uint8_t buf[Size];
    size_t n = DecodeBase64(s.data(), s.size(), buf, Size);
    if (n == Size) std::memcpy(m_Buf, buf, Size);
    return n;
  }
  size_t FromBase32(const std::string& s) {
    uint8_t buf[Size];
    size_t n = DecodeBase32(s.data(), s.size(), buf, Size);
    if (n == Size) std::memcpy(m_Buf, buf, Size);
    return n;
  }

 private:
  uint8_t m_Buf[Size];
};

}  // namespace data
}  // namespace i2p

#endif

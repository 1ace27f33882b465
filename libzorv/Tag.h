#ifndef ZORV_TAG_H
#define ZORV_TAG_H

// Fixed-size byte strings (ident hashes, session tags) with their I2P Base64 text form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Base.h"

namespace i2p {
namespace data {

template <size_t Size>
class Tag {
 public:
  Tag() { m_Buf.fill(0); }
  explicit Tag(const uint8_t* buf) { std::memcpy(m_Buf.data(), buf, Size); }

  static constexpr size_t size() { return Size; }
  const uint8_t* data() const { return m_Buf.data(); }
  uint8_t* data() { return m_Buf.data(); }
  bool operator==(const Tag& other) const { return m_Buf == other.m_Buf; }
  bool operator<(const Tag& other) const { return m_Buf < other.m_Buf; }

  std::string ToBase64() const { return EncodeBase64(m_Buf.data(), Size); }
  std::string ToShortBase64() const { return ToBase64().substr(0, 4); }
  // Number of bytes decoded; the tag is changed only when the text decodes to exactly Size bytes.
  size_t FromBase64(const std::string& s) {
    uint8_t buf[Size];
    size_t n = DecodeBase64(s.data(), s.size(), buf, Size);
    if (n == Size) std::memcpy(m_Buf.data(), buf, Size);
    return n;
  }

 private:
  std::array<uint8_t, Size> m_Buf;
};

}  // namespace data
}  // namespace i2p

#endif

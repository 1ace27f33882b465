#ifndef ZORV_BIG_ENDIAN_H
#define ZORV_BIG_ENDIAN_H

// Big-endian integers in wire buffers (identities, records, I2NP headers). The caller checks
// that the bytes exist.

#include <cstdint>

namespace i2p {
namespace util {

inline uint16_t BufBE16(const uint8_t* p) { return uint16_t((uint16_t(p[0]) << 8) | p[1]); }
inline uint32_t BufBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t BufBE64(const uint8_t* p) { return (uint64_t(BufBE32(p)) << 32) | BufBE32(p + 4); }

inline void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void PutBE64(uint8_t* p, uint64_t v) {
  PutBE32(p, uint32_t(v >> 32));
  PutBE32(p + 4, uint32_t(v));
}

}  // namespace util
}  // namespace i2p

#endif

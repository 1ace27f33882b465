#ifndef ZORV_BASE_H
#define ZORV_BASE_H

// Text encodings of binary data: I2P's Base64 ("-" and "~" for 62 and 63, "=" padding)
// and lower-case Base32 without padding.

#include <cstddef>
#include <cstdint>
#include <string>

namespace i2p {
namespace data {

const char* GetBase64Alphabet();
const char* GetBase32Alphabet();

std::string EncodeBase64(const uint8_t* in, size_t len);
// Returns the number of bytes written; 0 on failure (nothing written) or an empty result.
// Refused: empty text, a length that is not a multiple of 4, a leading "=", more than two
// trailing "=", an "=" inside the text, any character outside the alphabet, a result that
// does not fit the buffer.
size_t DecodeBase64(const char* in, size_t len, uint8_t* out, size_t outLen);

std::string EncodeBase32(const uint8_t* in, size_t len);
// Returns the number of bytes written; 0 on a character outside the alphabet. A full buffer
// ends the decoding early with the bytes written so far.
size_t DecodeBase32(const char* in, size_t len, uint8_t* out, size_t outLen);

}  // namespace data
}  // namespace i2p

#endif

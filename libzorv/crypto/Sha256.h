#pragma once

// SHA-256 (FIPS 180-4) for the short, frequent hashes of the ratchets and HMAC: no allocation
// and no provider look-up per call, the x86 SHA extensions when the CPU has them, and two or
// four independent states compressed side by side (the SHA units keep several streams in
// flight, so unrelated chains cost little more than one).

#include <cstddef>
#include <cstdint>

namespace i2p {
namespace crypto {

constexpr size_t SHA256_BLOCK_SIZE = 64;

// The initial hash value H(0).
extern const uint32_t SHA256_IV[8];

// Compresses count consecutive 64-byte blocks into state.
void Sha256Compress(uint32_t* state, const uint8_t* blocks, size_t count);
// One block into each of two (four) states; the states are independent of each other.
void Sha256Compress2(uint32_t* const states[2], const uint8_t* const blocks[2]);
void Sha256Compress4(uint32_t* const states[4], const uint8_t* const blocks[4]);

// Whether the SHA extensions are used. Set false to run the portable rounds (tests compare
// both); true is refused (and false returned) on a CPU without them. Returns the new setting.
bool Sha256SetAccelerated(bool on);
bool Sha256IsAccelerated();

// Writes the state as the 32-byte big-endian digest.
void Sha256StoreDigest(const uint32_t* state, uint8_t* digest);

// The last block(s) of a message of total bytes whose tail (total mod 64 bytes, or fewer
// when the caller pads a short message) is given: tail, 0x80, zeros, the bit length. Writes
// one block when tailLen <= 55, else two; returns the number of blocks.
size_t Sha256PadTail(const uint8_t* tail, size_t tailLen, uint64_t total, uint8_t* out);

// Incremental hashing. A plain value: copying it forks the hash (HMAC keeps its keyed
// inner and outer states this way).
class Sha256Hasher {
 public:
  Sha256Hasher() { Reset(); }
  void Reset();
  void Update(const uint8_t* data, size_t len);
  // Writes the digest; the hasher must be Reset before further use.
  void Final(uint8_t* digest);

 private:
  uint32_t m_State[8];
  uint8_t m_Block[SHA256_BLOCK_SIZE];
  size_t m_Used;
  uint64_t m_Total;
};

// One-shot digest.
void Sha256Hash(const uint8_t* data, size_t len, uint8_t* digest);

}  // namespace crypto
}  // namespace i2p

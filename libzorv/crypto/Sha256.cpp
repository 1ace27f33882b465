/*
 * Computes SHA-256 by folding 64-byte blocks into an eight-word state, either with the x86 SHA
 * instructions or with portable rounds. One atomic flag, seeded at start-up from the CPU's
 * features, picks the path at each compression call. Both paths take and leave the state as
 * host-order words a to h, so they can alternate between blocks of one message. The hasher buffers
 * partial blocks, passes whole ones straight from the caller's data to the compressor, and
 * finishes through the padding and digest helpers.
 */
#include "crypto/Sha256.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "util/BigEndian.h"
#include "util/CpuFeatures.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZORV_SHA256_X86 1
#endif

namespace i2p {
namespace crypto {

const uint32_t SHA256_IV[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

namespace {

// The 16-byte alignment is required: CompressLanes reads four constants at a time with the aligned
// load, which faults on any other address.
alignas(16) const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie in 1 to 31; a shift by 32 would be undefined.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void CompressPortable(uint32_t* state, const uint8_t* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; i++) w[i] = i2p::util::BufBE32(block + 4 * i);
  // The first 16 words come from the block; each later word depends on those 2, 7, 15 and 16
  // places back, so the schedule must be filled in ascending order.
  for (int i = 16; i < 64; i++) {
    const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6],
           h = state[7];
  for (int i = 0; i < 64; i++) {
    const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding the incoming state makes the step hard to invert and chains this block to the ones
  // before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

#ifdef ZORV_SHA256_X86
// L independent states, one block each. The lanes are written out in one loop body so the
// compiler interleaves their rounds.
template <int L>
__attribute__((target("sha,sse4.1,ssse3"))) void CompressLanes(uint32_t* const* states,
                                                               const uint8_t* const* blocks) {
  // Reverses the bytes inside each 32-bit word, since the message words are big-endian: bytes 61
  // 62 63 80 load as 0x61626380.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i abef[L], cdgh[L], abefSaved[L], cdghSaved[L], w[L][16];
  for (int l = 0; l < L; l++) {
    // The rounds instructions take the state as {A,B,E,F} and {C,D,G,H}.
    const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(states[l])), 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(states[l] + 4)), 0x1B);
    // From the low lane up, dcba holds b,a,d,c and efgh holds h,g,f,e. Joining the inner halves
    // gives f,e,b,a, and the blend gives h,g,d,c. The saved copies are added back after the last
    // round.
    abef[l] = abefSaved[l] = _mm_alignr_epi8(dcba, efgh, 8);
    cdgh[l] = cdghSaved[l] = _mm_blend_epi16(efgh, dcba, 0xF0);
    for (int i = 0; i < 4; i++)
      w[l][i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[l] + 16 * i)), byteSwap);
  }
#pragma GCC unroll 16
  for (int i = 0; i < 16; i++) {
#pragma GCC unroll 4
    for (int l = 0; l < L; l++) {
      // Each vector holds four schedule words, so i = 4 yields W16 to W19: msg1 combines W0 to W3
      // with sigma0 of W1 to W4, the alignr supplies W9 to W12, and msg2 adds the sigma1 terms,
      // including those that depend on W16 and W17 themselves.
      if (i >= 4)
        w[l][i] = _mm_sha256msg2_epu32(
            _mm_add_epi32(_mm_sha256msg1_epu32(w[l][i - 4], w[l][i - 3]), _mm_alignr_epi8(w[l][i - 1], w[l][i - 2], 4)),
            w[l][i - 1]);
      const __m128i m = _mm_add_epi32(w[l][i], _mm_load_si128(reinterpret_cast<const __m128i*>(K + 4 * i)));
      // Each instruction does two rounds and returns the new ABEF, while the old ABEF becomes the
      // new CDGH. The variables therefore swap roles once and are back in place after the second
      // call, which takes the upper two words of m.
      cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], m);
      abef[l] = _mm_sha256rnds2_epu32(abef[l], cdgh[l], _mm_shuffle_epi32(m, 0x0E));
    }
  }
  for (int l = 0; l < L; l++) {
    // Undoes the lane order of the start: the shuffles give a,b,e,f and g,h,c,d, which are then
    // regrouped as a to d and e to h.
    const __m128i feba = _mm_shuffle_epi32(_mm_add_epi32(abef[l], abefSaved[l]), 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(_mm_add_epi32(cdgh[l], cdghSaved[l]), 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(states[l]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(states[l] + 4), _mm_alignr_epi8(dchg, feba, 8));
  }
}

bool CpuHasShaExtensions() {
  const auto& cpu = i2p::util::GetCpuFeatures();
  return cpu.sse41 && cpu.ssse3 && cpu.sha;
}
#else
bool CpuHasShaExtensions() { return false; }
#endif

// Variables of one file are initialised in order of definition, so this must stay above
// g_Accelerated, which copies it.
const bool g_HasExtensions = CpuHasShaExtensions();
std::atomic<bool> g_Accelerated{g_HasExtensions};

}  // namespace

bool Sha256SetAccelerated(bool on) {
  g_Accelerated = on && g_HasExtensions;
  return g_Accelerated;
}

bool Sha256IsAccelerated() { return g_Accelerated; }

void Sha256Compress(uint32_t* state, const uint8_t* blocks, size_t count) {
#ifdef ZORV_SHA256_X86
  // Relaxed order is enough: the flag guards no other data, and both paths compute the same
  // result.
  if (g_Accelerated.load(std::memory_order_relaxed)) {
    i2p::util::ClearAvxUpperHalves();
    for (size_t i = 0; i < count; i++) {
      const uint8_t* b = blocks + i * SHA256_BLOCK_SIZE;
      CompressLanes<1>(&state, &b);
    }
    return;
  }
#endif
  for (size_t i = 0; i < count; i++) CompressPortable(state, blocks + i * SHA256_BLOCK_SIZE);
}

namespace {
// One block into each of L independent states.
template <int L>
void CompressEach(uint32_t* const* states, const uint8_t* const* blocks) {
#ifdef ZORV_SHA256_X86
  if (g_Accelerated.load(std::memory_order_relaxed)) {
    i2p::util::ClearAvxUpperHalves();
    return CompressLanes<L>(states, blocks);
  }
#endif
  // The lanes above load every state before storing one, whereas this loop finishes each in turn,
  // so passing the same state twice would give different results on the two paths.
  for (int l = 0; l < L; l++) CompressPortable(states[l], blocks[l]);
}
}  // namespace

void Sha256Compress2(uint32_t* const states[2], const uint8_t* const blocks[2]) { CompressEach<2>(states, blocks); }
void Sha256Compress4(uint32_t* const states[4], const uint8_t* const blocks[4]) { CompressEach<4>(states, blocks); }

void Sha256StoreDigest(const uint32_t* state, uint8_t* digest) {
  for (int i = 0; i < 8; i++) {
    uint32_t be = state[i];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    be = __builtin_bswap32(be);
#endif
    std::memcpy(digest + 4 * i, &be, 4);
  }
}

size_t Sha256PadTail(const uint8_t* tail, size_t tailLen, uint64_t total, uint8_t* out) {
  // The marker takes 1 byte and the length 8. A tail of 55 bytes fits one block with no zeros; a
  // tail of 56 needs two blocks and 128 - 56 - 9 = 63 zeros. The output buffer must have room for
  // both blocks.
  const size_t blocks = tailLen <= SHA256_BLOCK_SIZE - 9 ? 1 : 2;
  const size_t size = blocks * SHA256_BLOCK_SIZE;
  if (tailLen) std::memcpy(out, tail, tailLen);
  out[tailLen] = 0x80;
  std::memset(out + tailLen + 1, 0, size - tailLen - 9);
  uint64_t bits = total * 8;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  bits = __builtin_bswap64(bits);
#endif
  std::memcpy(out + size - 8, &bits, 8);  // one store: the block is read back as whole words
  return blocks;
}

void Sha256Hasher::Reset() {
  std::memcpy(m_State, SHA256_IV, sizeof(m_State));
  m_Used = 0;
  m_Total = 0;
}

void Sha256Hasher::Update(const uint8_t* data, size_t len) {
  m_Total += len;
  // m_Used stays below 64 between calls. With 60 bytes held and 200 arriving, 4 complete the
  // block, 192 are compressed in place as three blocks, and 4 are kept.
  if (m_Used) {
    const size_t n = std::min(len, SHA256_BLOCK_SIZE - m_Used);
    std::memcpy(m_Block + m_Used, data, n);
    m_Used += n;
    data += n;
    len -= n;
    if (m_Used < SHA256_BLOCK_SIZE) return;
    Sha256Compress(m_State, m_Block, 1);
    m_Used = 0;
  }
  const size_t whole = len / SHA256_BLOCK_SIZE;
  if (whole) Sha256Compress(m_State, data, whole);
  data += whole * SHA256_BLOCK_SIZE;
  len -= whole * SHA256_BLOCK_SIZE;
  if (len) std::memcpy(m_Block, data, len);
  m_Used = len;
}

void Sha256Hasher::Final(uint8_t* digest) {
  uint8_t last[2 * SHA256_BLOCK_SIZE];
  // m_Total counts all bytes since Reset, not just the buffered ones, because the padding encodes
  // the length of the entire message.
  const size_t blocks = Sha256PadTail(m_Block, m_Used, m_Total, last);
  Sha256Compress(m_State, last, blocks);
  Sha256StoreDigest(m_State, digest);
}

void Sha256Hash(const uint8_t* data, size_t len, uint8_t* digest) {
  Sha256Hasher h;
  h.Update(data, len);
  h.Final(digest);
}

}  // namespace crypto
}  // namespace i2p

#include "util/Gzip.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "util/CpuFeatures.h"
#include "util/Log.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define ZORV_CRC32_CLMUL 1
#endif

namespace i2p {
namespace util {

// ---------------------------------------------------------------------------------------
// CRC-32 (the reflected polynomial 0xEDB88320) by folding 16-byte lanes with carry-less
// multiplication, then a Barrett reduction; the constants are x^n mod P for the fold distances
// (512 + 64 and 512 bits, 128 + 64 and 128 bits, 64 bits) and P and its quotient, bit-reflected.

#ifdef ZORV_CRC32_CLMUL
namespace {

const bool g_HasClmul = GetCpuFeatures().pclmul && GetCpuFeatures().sse41;

// x folded by 128 bits (k: the distance's pair of constants) onto next.
__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

// len: at least 64, a multiple of 16. crc: the running value, inverted.
__attribute__((target("pclmul,sse4.1"))) uint32_t FoldCrc32(const uint8_t* buf, size_t len, uint32_t crc) {
  alignas(16) static const uint64_t k1k2[2] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const uint64_t k3k4[2] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const uint64_t k5k0[2] = {0x0163cd6124, 0};
  alignas(16) static const uint64_t poly[2] = {0x01db710641, 0x01f7011641};
  auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  __m128i x1 = _mm_xor_si128(load(buf), _mm_cvtsi32_si128(int(crc)));
  __m128i x2 = load(buf + 16), x3 = load(buf + 32), x4 = load(buf + 48);
  buf += 64;
  len -= 64;
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  for (; len >= 64; buf += 64, len -= 64) {
    x1 = Fold(x1, k, load(buf));
    x2 = Fold(x2, k, load(buf + 16));
    x3 = Fold(x3, k, load(buf + 32));
    x4 = Fold(x4, k, load(buf + 48));
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = Fold(x1, k, x2);
  x1 = Fold(x1, k, x3);
  x1 = Fold(x1, k, x4);
  for (; len >= 16; buf += 16, len -= 16) x1 = Fold(x1, k, load(buf));
  // 128 bits to 64
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x2 = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), x2);
  // Barrett reduction to 32 bits
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, low32), k, 0x00);
  return uint32_t(_mm_extract_epi32(_mm_xor_si128(x1, x2), 1));
}

}  // namespace
#endif

uint32_t Crc32(uint32_t crc, const uint8_t* buf, size_t len) {
#ifdef ZORV_CRC32_CLMUL
  if (g_HasClmul && len >= 64) {
    ClearAvxUpperHalves();
    const size_t folded = len & ~size_t(15);
    crc = ~FoldCrc32(buf, folded, ~crc);
    buf += folded;
    len -= folded;
  }
#endif
  while (len) {
    const uInt n = uInt(std::min<size_t>(len, UINT_MAX));
    crc = uint32_t(crc32(crc, buf, n));
    buf += n;
    len -= n;
  }
  return crc;
}

// zlib window bits: 15 (32 KiB window) plus 16 for the gzip wrapper only.
static constexpr int kGzipWindowBits = 15 + 16;
static constexpr int kDeflateMemLevel = 8;
// Gzip header byte 9: operating system 255, "unknown".
static constexpr size_t kGzipOsOffset = 9;
static constexpr uint8_t kGzipOsUnknown = 0xFF;
// Byte 10 of a member whose first deflate block is final and stored.
static constexpr size_t kStoredBlockOffset = 10;
static constexpr uint8_t kStoredFinalBlock = 0x01;
static constexpr size_t kStoredDataOffset = 15;

// zlib counts in uInt: a longer input cannot be handed over in one call, and a larger output
// buffer is only offered up to what a call can describe.
static bool FitsZlib(size_t len) { return len <= UINT_MAX; }
static uInt ZlibRoom(size_t len) { return uInt(std::min<size_t>(len, UINT_MAX)); }

GzipInflater::GzipInflater() {
  memset(&m_Inflator, 0, sizeof(m_Inflator));
  inflateInit2(&m_Inflator, kGzipWindowBits);
}

GzipInflater::~GzipInflater() { inflateEnd(&m_Inflator); }

size_t GzipInflater::Inflate(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen) {
  if (inLen < kGzipMinMemberLength) return 0;
  if (in[kStoredBlockOffset] == kStoredFinalBlock) {
    // stored member: LEN is known before anything is copied and must lie inside the input
    size_t len = size_t(in[11]) | (size_t(in[12]) << 8);
    if (inLen < len + kGzipStoredOverhead) {
      LogPrint(eLogError, "Gzip: Incorrect length");
      return 0;
    }
    size_t n = std::min(len, outLen);
    if (n) memcpy(out, in + kStoredDataOffset, n);
    return n;
  }
  if (!FitsZlib(inLen)) {
    LogPrint(eLogError, "Gzip: Incorrect length");
    return 0;
  }
  if (m_IsDirty) inflateReset(&m_Inflator);
  m_IsDirty = true;
  m_Inflator.next_in = const_cast<Bytef*>(in);
  m_Inflator.avail_in = uInt(inLen);
  m_Inflator.next_out = out;
  m_Inflator.avail_out = ZlibRoom(outLen);
  int err = inflate(&m_Inflator, Z_NO_FLUSH);
  if (err == Z_STREAM_END) return ZlibRoom(outLen) - m_Inflator.avail_out;
  if (err != Z_OK) LogPrint(eLogError, "Gzip: Inflate error ", err);
  return 0;
}

void GzipInflater::InflateToStream(const uint8_t* in, size_t inLen, std::ostream& os) {
  m_IsDirty = true;
  if (!FitsZlib(inLen)) {
    LogPrint(eLogError, "Gzip: Incorrect length");
    os.setstate(std::ios_base::failbit);
    return;
  }
  auto buf = std::make_unique<uint8_t[]>(kGzipStreamChunk);
  m_Inflator.next_in = const_cast<Bytef*>(in);
  m_Inflator.avail_in = uInt(inLen);
  int err;
  do {
    m_Inflator.next_out = buf.get();
    m_Inflator.avail_out = kGzipStreamChunk;
    err = inflate(&m_Inflator, Z_NO_FLUSH);
    // Z_BUF_ERROR only says that no progress was possible (this piece is used up, or it was
    // empty): the stream goes on with the next piece.
    if (err == Z_BUF_ERROR) break;
    if (err < 0) {
      LogPrint(eLogError, "Gzip: Inflate error ", err);
      inflateEnd(&m_Inflator);
      os.setstate(std::ios_base::failbit);
      return;
    }
    os.write(reinterpret_cast<const char*>(buf.get()), kGzipStreamChunk - m_Inflator.avail_out);
  } while (!m_Inflator.avail_out && err != Z_STREAM_END);
}

GzipDeflater::GzipDeflater() {
  memset(&m_Deflator, 0, sizeof(m_Deflator));
  deflateInit2(&m_Deflator, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kDeflateMemLevel,
               Z_DEFAULT_STRATEGY);
}

GzipDeflater::~GzipDeflater() { deflateEnd(&m_Deflator); }

void GzipDeflater::SetCompressionLevel(int level) {
  int err = deflateParams(&m_Deflator, level, Z_DEFAULT_STRATEGY);
  if (err != Z_OK) LogPrint(eLogError, "Gzip: Deflate error ", err);
}

size_t GzipDeflater::Deflate(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen) {
  if (m_IsDirty) deflateReset(&m_Deflator);
  m_IsDirty = true;
  if (!FitsZlib(inLen)) {
    LogPrint(eLogError, "Gzip: Deflate error, input is too long");
    return 0;
  }
  m_Deflator.next_in = const_cast<Bytef*>(in);
  m_Deflator.avail_in = uInt(inLen);
  m_Deflator.next_out = out;
  m_Deflator.avail_out = ZlibRoom(outLen);
  int err = deflate(&m_Deflator, Z_FINISH);
  if (err == Z_STREAM_END) {
    out[kGzipOsOffset] = kGzipOsUnknown;
    return ZlibRoom(outLen) - m_Deflator.avail_out;
  }
  if (err != Z_OK) LogPrint(eLogError, "Gzip: Deflate error ", err);
  return 0;
}

size_t GzipDeflater::DeflateBuffers(const GzipBufferList& bufs, uint8_t* out, size_t outLen) {
  if (m_IsDirty) deflateReset(&m_Deflator);
  m_IsDirty = true;
  const uInt room = ZlibRoom(outLen);
  m_Deflator.next_out = out;
  m_Deflator.avail_out = room;
  for (const auto& [data, len] : bufs) {
    if (!len) continue;
    if (!FitsZlib(len)) {
      LogPrint(eLogError, "Gzip: Deflate error, input is too long");
      return 0;
    }
    m_Deflator.next_in = const_cast<Bytef*>(data);
    m_Deflator.avail_in = uInt(len);
    int err = deflate(&m_Deflator, Z_NO_FLUSH);
    if (err != Z_OK) {
      LogPrint(eLogError, "Gzip: Deflate error ", err);
      return 0;
    }
  }
  m_Deflator.next_in = nullptr;
  m_Deflator.avail_in = 0;
  int err = deflate(&m_Deflator, Z_FINISH);
  if (err == Z_STREAM_END) {
    out[kGzipOsOffset] = kGzipOsUnknown;
    return room - m_Deflator.avail_out;
  }
  if (err == Z_OK)
    LogPrint(eLogError, "Gzip: Deflate error, output buffer is too small");
  else
    LogPrint(eLogError, "Gzip: Deflate error ", err);
  return 0;
}

static void WriteStoredHeader(uint8_t* out) {
  static const uint8_t header[kStoredBlockOffset + 1] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 2, kGzipOsUnknown,
                                                         kStoredFinalBlock};
  memcpy(out, header, sizeof(header));
}

static void WriteLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

static void WriteLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

static void WriteStoredTrailer(uint8_t* out, size_t len, uLong crc) {
  WriteLE16(out + 11, uint16_t(len));
  WriteLE16(out + 13, uint16_t(~len));
  WriteLE32(out + kStoredDataOffset + len, uint32_t(crc));
  WriteLE32(out + kStoredDataOffset + len + 4, uint32_t(len));
}

size_t GzipWrapStored(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen) {
  if (inLen > kGzipMaxStoredLength || outLen < inLen + kGzipStoredOverhead) return 0;
  WriteStoredHeader(out);
  uint32_t crc = 0;
  if (inLen) {
    memcpy(out + kStoredDataOffset, in, inLen);
    crc = Crc32(crc, out + kStoredDataOffset, inLen);  // the copy, just written
  }
  WriteStoredTrailer(out, inLen, crc);
  return inLen + kGzipStoredOverhead;
}

size_t GzipWrapStoredBuffers(const GzipBufferList& bufs, uint8_t* out, size_t outLen) {
  if (outLen < kGzipStoredOverhead) return 0;
  size_t len = 0;
  uint32_t crc = 0;
  for (const auto& [data, n] : bufs) {
    if (!n) continue;
    // checked one buffer at a time, so neither the copy nor the sum can run over
    if (n > kGzipMaxStoredLength || outLen - kGzipStoredOverhead - len < n) return 0;
    memcpy(out + kStoredDataOffset + len, data, n);
    crc = Crc32(crc, out + kStoredDataOffset + len, n);
    len += n;
  }
  if (len > kGzipMaxStoredLength) return 0;
  WriteStoredHeader(out);
  WriteStoredTrailer(out, len, crc);
  return len + kGzipStoredOverhead;
}

}  // namespace util
}  // namespace i2p

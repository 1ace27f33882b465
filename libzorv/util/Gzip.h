#ifndef ZORV_GZIP_H
#define ZORV_GZIP_H

// Reusable gzip inflater and deflater over zlib, and the stored (uncompressed) gzip member
// that is built without the compressor and copied out by the inflater directly.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

namespace i2p {
namespace util {

// A stored member: 10-byte gzip header, 5-byte stored-block header, data, CRC-32 and ISIZE.
constexpr size_t kGzipStoredOverhead = 23;
// Largest payload of one stored deflate block (its LEN field has 16 bits).
constexpr size_t kGzipMaxStoredLength = 0xFFFF;
// Shortest input the inflater looks at.
constexpr size_t kGzipMinMemberLength = 20;
// Output buffer of one InflateToStream round.
constexpr size_t kGzipStreamChunk = 16384;

using GzipBufferList = std::vector<std::pair<const uint8_t*, size_t>>;

class GzipInflater {
 public:
  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Inflates one whole gzip member; returns the bytes written, 0 on any failure.
  size_t Inflate(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen);
  // Inflates the next piece of one gzip stream into os; a failure sets os's failbit and
  // leaves the inflater unusable.
  void InflateToStream(const uint8_t* in, size_t inLen, std::ostream& os);

 private:
  z_stream m_Inflator;
  bool m_IsDirty = false;
};

class GzipDeflater {
 public:
  GzipDeflater();
  ~GzipDeflater();
  GzipDeflater(const GzipDeflater&) = delete;
  GzipDeflater& operator=(const GzipDeflater&) = delete;

  void SetCompressionLevel(int level);
  // Writes one complete gzip member of in; returns its size, 0 on failure.
  size_t Deflate(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen);
  // One gzip member of the concatenation of bufs; 0 on failure.
  size_t DeflateBuffers(const GzipBufferList& bufs, uint8_t* out, size_t outLen);

 private:
  z_stream m_Deflator;
  bool m_IsDirty = false;
};

// The gzip CRC-32 of buf continued from crc (0 to start), as zlib's crc32; with carry-less
// multiplication where the processor has it.
uint32_t Crc32(uint32_t crc, const uint8_t* buf, size_t len);

// Stored member of in (inLen + 23 bytes); 0 when it does not fit or inLen exceeds 65535.
size_t GzipWrapStored(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen);
size_t GzipWrapStoredBuffers(const GzipBufferList& bufs, uint8_t* out, size_t outLen);

}  // namespace util
}  // namespace i2p

#endif

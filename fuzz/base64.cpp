// Decoders of I2P Base64 and Base32 text: never read or write outside their buffers, and
// whatever they accept re-encodes to text that decodes to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/Base.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  // the capacity comes from the first byte, so short buffers are exercised too
  const size_t cap = size ? data[0] % 64 + size : 0;
  std::vector<uint8_t> out(cap);
  const size_t n = i2p::data::DecodeBase64(text, size, out.data(), out.size());
  if (n > cap) abort();
  if (n) {
    // unused low bits of the last group may be set in accepted text: the re-encoding has the
    // same length and decodes to the same bytes
    const std::string again = i2p::data::EncodeBase64(out.data(), n);
    std::vector<uint8_t> back(n);
    if (again.size() != size || i2p::data::DecodeBase64(again.data(), again.size(), back.data(), n) != n) abort();
    if (std::vector<uint8_t>(out.begin(), out.begin() + n) != back) abort();
  }

  const size_t n32 = i2p::data::DecodeBase32(text, size, out.data(), out.size());
  if (n32 > cap) abort();
  if (n32 && n32 < cap) {
    // every character that lies wholly inside the decoded bits re-encodes unchanged
    const std::string again = i2p::data::EncodeBase32(out.data(), n32);
    const size_t whole = 8 * n32 / 5;
    if (again.size() > size || again.compare(0, whole, text, whole) != 0) abort();
  }
  return 0;
}

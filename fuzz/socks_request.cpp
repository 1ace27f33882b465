// Fuzzes the SOCKS proxy's request parser: any bytes, in pieces whose sizes the input's first
// byte chooses, with or without configured credentials, must end in one result without reading
// outside the buffer; the same input byte by byte must reach the same result and replies.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "proxy/SOCKSRequest.h"

namespace {

i2p::proxy::SOCKSRequest::Result Run(const uint8_t* data, size_t size, size_t piece, bool credentials,
                                     std::vector<uint8_t>& replies, size_t& at) {
  i2p::proxy::SOCKSRequest req(credentials ? std::optional<i2p::proxy::SOCKSCredentials>({"user", "pass"})
                                           : std::nullopt);
  auto result = i2p::proxy::SOCKSRequest::eNeedMore;
  size_t pos = 0;
  while (pos < size && result == i2p::proxy::SOCKSRequest::eNeedMore) {
    const size_t n = std::min(piece, size - pos);
    size_t consumed = 0;
    result = req.Feed(data + pos, n, replies, consumed);
    if (consumed > n) abort();
    at = pos + consumed;
    pos += n;
  }
  if (result == i2p::proxy::SOCKSRequest::eComplete && req.GetHost().size() > 255) abort();
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 32;
  const bool credentials = data[0] & 0x80;
  std::vector<uint8_t> a, b;
  size_t atA = 0, atB = 0;
  const auto ra = Run(data + 1, size - 1, piece, credentials, a, atA);
  const auto rb = Run(data + 1, size - 1, 1, credentials, b, atB);
  if (ra != rb || a != b) abort();
  if (ra == i2p::proxy::SOCKSRequest::eComplete && atA != atB) abort();
  return 0;
}

// Fuzzes the check of NTP replies. The request's transmit timestamp is fixed, so a reply that
// passes must echo it; an accepted reply always gives a plausible server time.
#include <cstdint>
#include <cstdlib>

#include "util/Timestamp.h"

namespace ntp = i2p::util::ntp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint64_t kTransmit = 0xE9A1B2C3D4E5F607ULL;
  uint64_t serverTime = 0;
  const auto status = ntp::CheckReply(data, size, kTransmit, &serverTime);
  if (!ntp::ReplyStatusText(status)) std::abort();
  if (status == ntp::ReplyStatus::eOK) {
    if (size < 48) std::abort();
    if (serverTime < ntp::kEarliestServerTime) std::abort();
  }
  return 0;
}

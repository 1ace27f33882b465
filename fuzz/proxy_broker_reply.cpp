// Fuzzes the decoders of the broker's JSON replies (poll and answer responses) and of the
// session description carried in an offer; what decodes encodes again and decodes the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/Messages.h"
#include "common/Util.h"

using namespace glimmet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  auto poll = messages::DecodeProxyPollResponse(json);
  if (!poll.err) {
    auto again = poll.value.Encode();
    if (!again.err) {
      auto back = messages::DecodeProxyPollResponse(again.value);
      if (back.err || back.value.Offer != poll.value.Offer || back.value.RelayURL != poll.value.RelayURL ||
          back.value.Status != poll.value.Status || back.value.NextPoll != poll.value.NextPoll)
        std::abort();
    }
    auto sd = util::DeserializeSessionDescription(poll.value.Offer);
    if (!sd.err) {
      auto text = util::SerializeSessionDescription(sd.value);
      if (text.err) std::abort();
    }
  }
  auto answer = messages::DecodeProxyAnswerResponse(json);
  if (!answer.err) {
    auto again = answer.value.Encode();
    if (!again.err && messages::DecodeProxyAnswerResponse(again.value).value.Status != answer.value.Status) std::abort();
  }
  messages::DecodeAnswerResponse(json);
  return 0;
}

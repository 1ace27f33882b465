// Fuzzes the proxy's line model of SDP texts and its candidate parser: what parses marshals
// to a text that parses to the same lines.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/Sdp.h"

using namespace glimmet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sd = sdp::Parse(text);
  if (sd.err) return 0;
  const std::string once = sd.value.Marshal();
  auto again = sdp::Parse(once);
  if (again.err || again.value.Marshal() != once) std::abort();
  for (const auto& m : sd.value.media)
    for (const auto& l : m.lines)
      if (l.IsAttribute() && l.Key() == "candidate") {
        auto c = sdp::ParseCandidate(l.Value());
        if (!c.err) c.value.IP();
      }
  return 0;
}

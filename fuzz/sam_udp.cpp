// Fuzzes the header reader of datagrams that applications send to the SAM bridge's UDP port:
// the views it gives must lie inside the datagram, the header must end before the payload,
// and the ports must come from FROM_PORT and TO_PORT only.
#include <cstdint>
#include <cstdlib>

#include "sam/SAMProtocol.h"
#include "util/Log.h"

using namespace i2p::client;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > SAM_DATAGRAM_RECEIVE_BUFFER_SIZE) size = SAM_DATAGRAM_RECEIVE_BUFFER_SIZE;
  const auto d = ParseUDPDatagram(data, size);
  const char* begin = reinterpret_cast<const char*>(data);
  auto inside = [&](std::string_view v) { return v.empty() || (v.data() >= begin && v.data() + v.size() <= begin + size); };
  if (!inside(d.header) || !inside(d.sessionID) || !inside(d.destination)) abort();
  if (d.status == SAMUDPDatagram::eNoLineFeed) return 0;
  if (d.payload != data + d.header.size() + 1 || d.payloadLength != size - d.header.size() - 1) abort();
  if (d.status == SAMUDPDatagram::eOk) {
    if (d.sessionID.find(' ') != std::string_view::npos || d.destination.find(' ') != std::string_view::npos) abort();
    if (!d.hasParams && (d.fromPort || d.toPort)) abort();
  }
  return 0;
}

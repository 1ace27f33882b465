// Fuzzes the SAM command reader as a connection drives it: the first bytes are the handshake
// (its line, parameters and version decision), the rest arrives in reads whose sizes the input
// picks, into the 8192-byte command buffer; every complete line is split and its parameters
// parsed, and DATAGRAM SEND and RAW SEND are framed. Offsets must stay inside what is held, a
// full buffer must be reported, and nothing may read outside the input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sam/SAMProtocol.h"
#include "util/Log.h"

using namespace i2p::client;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!size) return 0;
  // the handshake: up to the first zero byte of the input, at most one read
  const size_t hsLen = std::min<size_t>(strnlen(reinterpret_cast<const char*>(data), size), SAM_SOCKET_BUFFER_SIZE);
  std::string_view params;
  if (SplitHandshake(std::string_view(reinterpret_cast<const char*>(data), hsLen), params)) {
    auto m = ExtractParams(params);
    const int v = DecideSAMVersion(ReadSAMVersionValue(m.Get("MIN")), ReadSAMVersionValue(m.Get("MAX")));
    if (v != -1 && (v < SAM_VERSION_MIN || v > SAM_VERSION_MAX)) abort();
  }
  size_t pos = hsLen < size ? hsLen + 1 : size;
  char buf[SAM_SOCKET_BUFFER_SIZE + 1];
  size_t held = 0;
  while (pos < size) {
    // one read: its size from the next byte
    const size_t want = 1 + size_t(data[pos++]) * 37;
    const size_t n = std::min({want, size - pos, SAM_SOCKET_BUFFER_SIZE - held});
    std::memcpy(buf + held, data + pos, n);
    pos += n;
    held += n;
    for (;;) {
      const auto scan = ScanCommandLine(buf, held);
      if (scan.status == SAMLineScan::eBufferFull) {
        if (held != SAM_SOCKET_BUFFER_SIZE) abort();
        return 0;  // the connection ends here
      }
      if (scan.status == SAMLineScan::eIncomplete) break;
      if (scan.next > held || scan.lineLength >= scan.next) abort();
      const auto cmd = SplitCommandLine(std::string_view(buf, scan.lineLength));
      size_t consumed = scan.next;
      if (cmd.kind != SAMCommandLine::eMalformed) {
        if (cmd.params.data() < buf || cmd.params.data() + cmd.params.size() > buf + scan.lineLength) abort();
        auto m = ExtractParams(cmd.params);
        ParseSignatureType(m.Get("SIGNATURE_TYPE"));
        ReadSAMUInt16(m.Get("PORT"));
        if (cmd.command == "DATAGRAM SEND" || cmd.command == "RAW SEND") {
          const size_t offset = size_t(cmd.params.data() - buf);
          const size_t toPayload = scan.next - offset;
          const auto f = FrameDatagramSend(toPayload - 1, held - offset, ReadSAMUInt64(m.Get("SIZE")), offset);
          if (f.status == SAMDatagramFrame::eTooLarge) return 0;
          if (f.status == SAMDatagramFrame::eIncomplete) break;  // the whole message stays
          if (offset + f.consumed > held) abort();
          consumed = offset + f.consumed;
        }
      }
      std::memmove(buf, buf + consumed, held - consumed);
      held -= consumed;
    }
  }
  return 0;
}

// Fuzzes the BOB command channel's line handling as a connection drives it: the input arrives
// in reads whose sizes the input picks, into the 1025-byte command buffer; every complete line
// is split and run by a session without a connection (commands that reach the network, start,
// lookup and ping, are left out). A full buffer without a newline must be reported, offsets
// must stay inside what is held, every command must answer with one OK or ERROR line (zap:
// none) after its DATA lines, and nothing may read outside the input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "bob/BOB.h"
#include "bob/BOBProtocol.h"
#include "util/Log.h"

using namespace i2p::client;

namespace {
boost::asio::io_context* g_Loop = nullptr;
BOBCommandChannel* g_Channel = nullptr;

bool OneReply(const std::string& out) {
  if (out.empty() || out.back() != '\n') return false;
  size_t start = 0;
  for (;;) {
    const size_t nl = out.find('\n', start);
    const std::string_view line(out.data() + start, nl - start);
    if (nl + 1 == out.size()) return line.rfind("OK", 0) == 0 || line.rfind("ERROR ", 0) == 0;
    if (line.rfind("DATA ", 0) != 0) return false;
    start = nl + 1;
  }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  g_Loop = new boost::asio::io_context;
  g_Channel = new BOBCommandChannel(*g_Loop, "127.0.0.1", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto session = std::make_shared<BOBCommandSession>(*g_Channel);
  std::string out;
  session->SetOutput([&out](const std::string& text) { out += text; });
  char buf[BOB_COMMAND_BUFFER_SIZE];
  size_t held = 0, pos = 0;
  while (pos < size && session->IsOpen()) {
    const size_t want = 1 + size_t(data[pos++]) * 5;
    const size_t n = std::min({want, size - pos, BOB_COMMAND_BUFFER_SIZE - held});
    std::memcpy(buf + held, data + pos, n);
    pos += n;
    held += n;
    for (;;) {
      const auto scan = ScanBOBLine(buf, held);
      if (scan.status == BOBLineScan::eTooLong) {
        if (held != BOB_COMMAND_BUFFER_SIZE) abort();
        return 0;  // the connection ends here
      }
      if (scan.status == BOBLineScan::eIncomplete) break;
      if (scan.next > held || scan.lineLength >= scan.next) abort();
      const std::string_view line(buf, scan.lineLength);
      const auto cmd = SplitBOBLine(line);
      if (cmd.command.data() < line.data() || cmd.operand.data() + cmd.operand.size() > line.data() + line.size())
        abort();
      if (cmd.command != "start" && cmd.command != "lookup" && cmd.command != "ping") {
        out.clear();
        session->ProcessLine(line);
        if (cmd.command == "zap") {
          if (!out.empty()) abort();
        } else if (!OneReply(out)) {
          abort();
        }
      }
      std::memmove(buf, buf + scan.next, held - scan.next);
      held -= scan.next;
      if (!session->IsOpen()) break;
    }
  }
  // what sessions registered (clear of a nickname) does not carry over
  for (auto& [nick, dest] : g_Channel->GetDestinations()) g_Channel->DropDestination(nick);
  return 0;
}

// Fuzzes the answering of tunnel build requests as a hop. The first input byte picks what the
// rest is:
//   0: a ShortTunnelBuild payload; 1: a VariableTunnelBuild payload. The record that the
//      second byte names (modulo the count) gets this router's ident prefix, so the record
//      search and the decryption of an outside record are reached;
//   2: the clear text of one short request record (option mapping, flags, ids), which the
//      harness seals for this router, so that the option parsing, the limits, the reply and
//      the forwarding are reached; the third byte is the congestion level.
// Accepted requests leave transit tunnels, which a housekeeping pass after each input removes.
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "i2np/I2NPProtocol.h"
#include "router/RouterContext.h"
#include "transport/Transports.h"
#include "tunnel/TransitTunnels.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelConfig.h"
#include "util/Config.h"
#include "util/FS.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace {

struct Harness {
  std::unique_ptr<i2p::RouterContext> context;
  std::unique_ptr<i2p::tunnel::TransitTunnels> transit;
  int congestion = 0;

  Harness() {
    i2p::log::GetLogWriter().SetLogLevelByName("none");  // no writer runs: lines would pile up
    static char tmpl[] = "/tmp/zorv-fuzz-transit-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    std::atexit([] { std::filesystem::remove_all(tmpl); });
    i2p::fs::LocateDataDir(tmpl);
    i2p::config::BuildOptionTable();
    std::vector<std::string> args = {"fuzz", "--host=127.0.0.1", "--address4=127.0.0.1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    i2p::config::ReadCommandLine(int(argv.size()), argv.data());
    i2p::config::CommitOptions();
    context = std::make_unique<i2p::RouterContext>();
    if (!context->Initialise()) abort();
    context->SetBandwidth(1000);
    // every outgoing message is dropped here instead of queueing for a session
    i2p::transport::transports.SetMessageSink([](const i2p::data::IdentHash&, std::shared_ptr<i2p::I2NPMessage>) {});
    transit = std::make_unique<i2p::tunnel::TransitTunnels>(i2p::tunnel::tunnels, *context);
    transit->SetCongestionSource([this] { return congestion; });
    transit->SetTransitBandwidthSource([] { return 512u * 1024; });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  if (size < 3) return 0;
  const uint8_t mode = data[0] % 3;
  const uint8_t pick = data[1];
  h.congestion = data[2] % 110;
  const auto& own = h.context->GetIdentHash();
  if (mode < 2) {
    std::vector<uint8_t> payload(data + 2, data + size);
    const size_t recordSize =
        mode ? i2p::tunnel::TUNNEL_BUILD_RECORD_SIZE : i2p::tunnel::SHORT_TUNNEL_BUILD_RECORD_SIZE;
    if (!payload.empty() && payload[0]) {
      const size_t index = pick % payload[0];
      const size_t offset = 1 + index * recordSize;
      if (offset + 16 <= payload.size()) std::memcpy(payload.data() + offset, own.data(), 16);
    }
    auto msg = i2p::CreateI2NPMessage(mode ? i2p::eI2NPVariableTunnelBuild : i2p::eI2NPShortTunnelBuild,
                                      payload.data(), payload.size());
    if (mode)
      h.transit->HandleVariableTransitTunnelBuildMsg(std::move(msg));
    else
      h.transit->HandleShortTransitTunnelBuildMsg(std::move(msg));
  } else {
    uint8_t clear[i2p::tunnel::SHORT_REQUEST_RECORD_CLEAR_TEXT_SIZE] = {};
    std::memcpy(clear, data + 3, std::min(size - 3, sizeof(clear)));
    const size_t numRecords = 1 + pick % i2p::tunnel::MAX_NUM_BUILD_RECORDS;
    std::vector<uint8_t> payload(1 + numRecords * i2p::tunnel::SHORT_TUNNEL_BUILD_RECORD_SIZE, 0x5A);
    payload[0] = uint8_t(numRecords);
    uint8_t* record = payload.data() + 1 + (pick / 8 % numRecords) * i2p::tunnel::SHORT_TUNNEL_BUILD_RECORD_SIZE;
    i2p::tunnel::ShortECIESTunnelHopConfig hop(h.context->GetIdentity());
    hop.SealRequest(clear, record + i2p::tunnel::SHORT_REQUEST_RECORD_ENCRYPTED_OFFSET);
    std::memcpy(record, own.data(), 16);
    h.transit->HandleShortTransitTunnelBuildMsg(
        i2p::CreateI2NPMessage(i2p::eI2NPShortTunnelBuild, payload.data(), payload.size()));
  }
  h.transit->ManageTransitTunnels(i2p::util::NowSeconds() + 100000);
  return 0;
}

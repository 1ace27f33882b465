// Fuzzes the reading of tunnel build replies for a build of three hops whose request records
// were written once. The first byte picks the form of the rest of the input. Odd: it is the
// reply's payload as it stands (count byte, then records). Even: the three hops answer the
// request as transit routers do, with the next three bytes as their reply codes, and the
// bytes after those are XORed over the answered payload from its start; so the inputs reach
// the decryption of real replies and the reading of their codes, not only the first check.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "data/Identity.h"
#include "tunnel/TunnelBuildRecords.h"
#include "tunnel/TunnelConfig.h"
#include "tunnel/TunnelHopSimulator.h"
#include "util/Log.h"

namespace {

using i2p::tunnel::SHORT_TUNNEL_BUILD_RECORD_SIZE;

struct Build {
  std::vector<zorv_test::SimulatedHop> hops = zorv_test::MakeSimulatedHops(3);
  std::unique_ptr<i2p::tunnel::TunnelConfig> config;
  std::vector<uint8_t> request;
  // what each hop read from its record, and the record's index, in chain order
  std::vector<zorv_test::OpenedRequest> opened;
  std::vector<int> index;

  Build() {
    i2p::tunnel::TunnelConfig::Peers peers;
    for (const auto& h : hops) peers.push_back(h.keys.GetPublic());
    config = std::make_unique<i2p::tunnel::TunnelConfig>(peers);
    std::mt19937 rng(1);
    request.resize(i2p::tunnel::BuildPayloadSize(8));
    request.resize(i2p::tunnel::WriteBuildRecords(*config, 1, rng, request.data()));
    // the hops open their records once: each finds its own after the earlier hops masked it
    std::vector<uint8_t> payload = request;
    const int n = payload[0];
    uint8_t* records = payload.data() + 1;
    for (const auto& hop : hops) {
      int mine = -1;
      for (int i = 0; i < n; i++)
        if (hop.IsFor(records + i * SHORT_TUNNEL_BUILD_RECORD_SIZE)) mine = i;
      if (mine < 0) abort();
      auto o = hop.Open(records + mine * SHORT_TUNNEL_BUILD_RECORD_SIZE);
      if (!o.ok) abort();
      o.WriteReply(records + mine * SHORT_TUNNEL_BUILD_RECORD_SIZE, mine, 0);
      for (int i = 0; i < n; i++)
        if (i != mine) o.Mask(records + i * SHORT_TUNNEL_BUILD_RECORD_SIZE, i);
      opened.push_back(o);
      index.push_back(mine);
    }
  }

  // The payload the hops send back with these codes.
  std::vector<uint8_t> Answer(const uint8_t* codes) const {
    std::vector<uint8_t> payload = request;
    const int n = payload[0];
    uint8_t* records = payload.data() + 1;
    for (size_t h = 0; h < hops.size(); h++) {
      opened[h].WriteReply(records + index[h] * SHORT_TUNNEL_BUILD_RECORD_SIZE, index[h], codes[h]);
      for (int i = 0; i < n; i++)
        if (i != index[h]) opened[h].Mask(records + i * SHORT_TUNNEL_BUILD_RECORD_SIZE, i);
    }
    return payload;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Build* build = [] {
    i2p::log::GetLogWriter().SetLogLevelByName("none");  // no writer runs: lines would pile up
    return new Build();
  }();
  if (size < 1) return 0;
  std::vector<uint8_t> payload;
  if (data[0] & 1) {
    if (size < 2) return 0;
    payload.assign(data + 1, data + size);
  } else {
    if (size < 4) return 0;
    payload = build->Answer(data + 1);
    for (size_t i = 4; i < size && i - 4 < payload.size(); i++) payload[i - 4] ^= data[i];
  }
  // the reply is read in place from the message buffer, whose size bounds every record read
  const bool accepted = i2p::tunnel::ReadBuildResponseRecords(*build->config, payload.data(), payload.size());
  if (accepted && payload[0] > 8) abort();
  // an answer left as the hops wrote it is read as they meant it
  if (!(data[0] & 1) && size == 4 && accepted != (data[1] == 0 && data[2] == 0 && data[3] == 0)) abort();
  return 0;
}

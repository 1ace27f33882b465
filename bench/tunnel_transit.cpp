// A hop's side of tunnels: short build requests answered per second (one X25519 agreement
// each, plus the AEADs, the key schedule and the masks) against raw X25519 agreements, and
// transit participant messages relayed per second (one layer, next tunnel id, header,
// checksum, forwarded in batches) against the raw AES-256 layer of the same shape, both
// measured in the same run.
#include <openssl/rand.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "crypto/Crypto.h"
#include "crypto/CryptoKey.h"
#include "crypto_common.h"
#include "tunnel_common.h"
#include "i2np/I2NPProtocol.h"
#include "router/RouterContext.h"
#include "transport/Transports.h"
#include "tunnel/TransitTunnel.h"
#include "tunnel/TransitTunnels.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelConfig.h"
#include "util/BigEndian.h"
#include "util/Config.h"
#include "util/FS.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace {

using zorv_bench::Compare;

constexpr int kRequestsPerRound = 2000, kRounds = 3;
constexpr size_t kBatch = 64;  // participant messages per flush

// A 4-record ShortTunnelBuild with a participant request for the router in slot 1.
std::shared_ptr<i2p::I2NPMessage> MakeRequest(const i2p::RouterContext& router) {
  uint8_t payload[1 + 4 * i2p::tunnel::SHORT_TUNNEL_BUILD_RECORD_SIZE];
  RAND_bytes(payload, sizeof(payload));
  payload[0] = 4;
  uint8_t clear[i2p::tunnel::SHORT_REQUEST_RECORD_CLEAR_TEXT_SIZE] = {};
  RAND_bytes(clear, 40);  // ids and the next router
  i2p::util::PutBE32(clear + i2p::tunnel::SHORT_REQUEST_RECORD_SEND_MSG_ID_OFFSET, 1);
  uint8_t* record = payload + 1 + i2p::tunnel::SHORT_TUNNEL_BUILD_RECORD_SIZE;
  i2p::tunnel::ShortECIESTunnelHopConfig hop(router.GetIdentity());
  hop.SealRequest(clear, record + i2p::tunnel::SHORT_REQUEST_RECORD_ENCRYPTED_OFFSET);
  std::memcpy(record, router.GetIdentHash().data(), 16);
  return i2p::CreateI2NPMessage(i2p::eI2NPShortTunnelBuild, payload, sizeof(payload));
}

}  // namespace

int main() {
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  char tmpl[] = "/tmp/zorv-bench-transit-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  i2p::fs::LocateDataDir(tmpl);
  i2p::config::BuildOptionTable();
  std::vector<std::string> args = {"bench", "--host=127.0.0.1", "--address4=127.0.0.1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  i2p::config::ReadCommandLine(int(argv.size()), argv.data());
  i2p::config::CommitOptions();
  auto router = std::make_unique<i2p::RouterContext>();
  if (!router->Initialise()) return 1;

  std::vector<std::shared_ptr<i2p::I2NPMessage>> wire;
  size_t forwarded = 0;
  i2p::transport::transports.SetMessageSink(
      [&](const i2p::data::IdentHash&, std::shared_ptr<i2p::I2NPMessage> m) {
        forwarded++;
        if (m->GetTypeID() == i2p::eI2NPTunnelData) wire.push_back(std::move(m));
      });

  // build requests
  {
    i2p::tunnel::TransitTunnels transit(i2p::tunnel::tunnels, *router);
    transit.SetCongestionSource([] { return 0; });
    std::vector<std::shared_ptr<i2p::I2NPMessage>> requests;
    for (int i = 0; i < kRequestsPerRound * kRounds; i++) requests.push_back(MakeRequest(*router));
    size_t next = 0;
    i2p::crypto::X25519Keys a, b;
    a.GenerateKeys();
    b.GenerateKeys();
    uint8_t shared[32];
    double requestRate, agreeRate;
    Compare([&] { transit.HandleShortTransitTunnelBuildMsg(std::move(requests[next++])); },
            [&] { a.Agree(b.GetPublicKey(), shared); }, kRequestsPerRound, kRounds, requestRate, agreeRate);
    std::printf("build requests: %.0f/s, raw X25519 agreements %.0f/s, ratio %.2f (target >= 0.5); %zu tunnels, %zu "
                "forwarded\n",
                requestRate, agreeRate, requestRate / agreeRate, transit.GetNumTransitTunnels(), forwarded);
  }

  // participant relay
  uint8_t layerKey[32], ivKey[32];
  RAND_bytes(layerKey, 32);
  RAND_bytes(ivKey, 32);
  i2p::data::IdentHash next;
  auto participant = i2p::tunnel::CreateTransitTunnel(7, next, 8, layerKey, ivKey, false, false);
  for (size_t i = 0; i < kBatch; i++) {
    auto m = i2p::CreateEmptyTunnelDataMsg(false);
    RAND_bytes(m->GetPayload(), 1028);
    m->FillHeader(i2p::eI2NPTunnelData);
    wire.push_back(std::move(m));
  }
  zorv_bench::RawTunnelLayer raw(layerKey, ivKey);
  std::vector<uint8_t> buf(1024, 0x42);
  double relayRate, rawRate;
  Compare(
      [&] {
        auto m = std::move(wire.back());
        wire.pop_back();
        participant->HandleTunnelDataMsg(std::move(m));
        if (wire.empty()) participant->FlushTunnelDataMsgs();  // the sink hands them back
      },
      [&] { raw.Run(buf.data()); }, 200000, 5, relayRate, rawRate);
  std::printf("transit participant: %.0f msgs/s, raw layer %.0f msgs/s, ratio %.2f\n", relayRate, rawRate,
              relayRate / rawRate);
  i2p::transport::transports.SetMessageSink(nullptr);
  router.reset();
  std::filesystem::remove_all(tmpl);
  return 0;
}

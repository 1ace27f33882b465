// Fuzzes the DatabaseSearchReply handling of the network-database requests: the input's first
// byte picks whether the reply answers a lookup, an exploration or nothing; the rest is the
// reply's payload (for an exploration its first 32 bytes are replaced by the explored key).
// Lookups go to a capture sink; the requests are expired after each input so the table
// stays small.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "i2np/I2NPProtocol.h"
#include "data/Identity.h"
#include "util/Log.h"
#include "netdb/NetDb.h"
#include "netdb/NetDbRequests.h"
#include "netdb/NetDbTestUtil.h"
#include "util/Timestamp.h"
#include "transport/Transports.h"

namespace {

uint64_t g_NowMs = 1800000000000ULL;
uint64_t FakeWall() { return g_NowMs * 1000; }

// A floodfill record with one published NTCP2 address.
std::vector<uint8_t> FloodfillRecord(int n) {
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(7, 4);
  return zorv_test::BuildPeerRecord(keys, g_NowMs - 60000, "fOR", "0.9.66", "1.1.1." + std::to_string(n + 1));
}

struct Harness {
  i2p::data::NetDb db;
  std::shared_ptr<i2p::data::NetDbRequests> requests;
  std::shared_ptr<i2p::I2NPMessage> lastSent;

  Harness() {
    i2p::log::GetLogWriter().SetLogLevelByName("none");  // no writer runs: lines would pile up
    i2p::util::SetWallClockSource(FakeWall);
    for (int i = 0; i < 4; i++) {
      auto rec = FloodfillRecord(i);
      db.AddRouterInfo(rec.data(), rec.size());
    }
    i2p::transport::transports.SetMessageSink(
        [this](const i2p::data::IdentHash&, std::shared_ptr<i2p::I2NPMessage> msg) { lastSent = std::move(msg); });
    requests = std::make_shared<i2p::data::NetDbRequests>(db);
    i2p::data::NetDbRequestsEnvironment env;
    env.ownIdentHash = [] { return i2p::data::IdentHash(); };
    env.isFloodfill = [] { return false; };
    env.isHiddenMode = [] { return true; };
    env.ownSupportedTransports = [] { return uint8_t(0xFF); };
    env.transportsReady = [] { return false; };
    env.isRouterUnreachable = [](const i2p::data::IdentHash& h) { return h.data()[0] == 0xFF; };
    requests->SetEnvironment(std::move(env));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  if (!size) return 0;
  const uint8_t mode = data[0] % 3;
  std::vector<uint8_t> payload(data + 1, data + size);
  auto& req = *h.requests;
  // the loop does not run: the loop-thread entries are called here directly
  if (mode == 1 && payload.size() >= 32) {
    req.RequestRouter(i2p::data::IdentHash(payload.data()));
  } else if (mode == 2) {
    h.lastSent = nullptr;
    req.Explore(1);
    if (h.lastSent && h.lastSent->GetPayloadLength() >= 32) {
      if (payload.size() < 32) payload.resize(32);
      std::memcpy(payload.data(), h.lastSent->GetPayload(), 32);
    }
  }
  auto msg = i2p::CreateI2NPMessage(i2p::eI2NPDatabaseSearchReply, payload.data(), payload.size());
  if (msg) req.HandleDatabaseSearchReplyMsg(msg);
  h.lastSent = nullptr;
  // end and erase everything this input started
  g_NowMs += i2p::data::REQUEST_CACHE_TIME;
  req.ManageRequests();
  g_NowMs += i2p::data::REQUEST_CACHE_TIME;
  req.ManageRequests();
  if (req.GetNumRequests() != 0) abort();
  if (req.GetNumDiscoveredRouters() > size_t(i2p::data::MAX_NUM_PEER_HASHES)) abort();
  return 0;
}

#ifndef ZORV_TESTS_DESTINATION_TEST_UTIL_H
#define ZORV_TESTS_DESTINATION_TEST_UTIL_H

// An in-process network for local destinations: tunnels that hand messages straight to the
// destination whose inbound tunnel they name, and fake floodfills that open the lookups and
// stores garlic-wrapped for them, keep the lease sets, confirm stores and answer lookups
// through the reply tunnel with the one-time key. A destination is offered the floodfill
// closest to the day's routing key of what it stores or looks up, as the database would, and
// each floodfill records the key of every store and lookup it got. The destinations share one I/O loop, which
// the test runs until a condition holds; timers run 100 times faster than their period.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "data/RouterInfo.h"
#include "destination/Datagram.h"
#include "destination/Destination.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "garlic/GarlicTestUtil.h"
#include "netdb/KadDHT.h"
#include "netdb/NetDbTestUtil.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"
#include "util/BigEndian.h"
#include "util/FS.h"
#include "tunnel/StandInTunnels.h"

namespace desttest {

using i2p::data::IdentHash;
constexpr int kTimerScale = 100;

// A floodfill router: its record, the key that opens messages to it, what it stores.
struct Floodfill {
  i2p::data::PrivateKeys keys;
  std::shared_ptr<i2p::data::RouterInfo> ri;
  std::unique_ptr<garlictest::TestDestination> endpoint;  // holds the X25519 key
  std::map<IdentHash, std::pair<uint8_t, std::vector<uint8_t>>> stored;
  int lookups = 0, stores = 0;
  bool answer = true;     // false: lookups are swallowed
  bool confirm = true;    // false: stores are not confirmed
  std::vector<IdentHash> searchReplyPeers;
  std::vector<IdentHash> storeKeys, lookupKeys;  // in the order they came
};

class Net {
 public:
  explicit Net(int timerScale = kTimerScale) {
    i2p::client::DestinationEnvironment env;
    env.closestFloodfill = [this](const IdentHash& key, const std::set<IdentHash>& excluded)
        -> std::shared_ptr<const i2p::data::RouterInfo> {
      auto f = Closest(key, ignoreExcluded ? std::set<IdentHash>() : excluded);
      return f ? f->ri : nullptr;
    };
    env.findRouter = [this](const IdentHash& h) -> std::shared_ptr<const i2p::data::RouterInfo> {
      for (auto& f : floodfills)
        if (f->ri->GetIdentHash() == h) return f->ri;
      return nullptr;
    };
    env.requestRouter = [this](const IdentHash& h) { requestedRouters.push_back(h); };
    env.createPool = [this](int, int, int inNum, int outNum, int, int, bool) {
      auto pool = std::make_shared<i2p::tunnel::TunnelPool>(0, 0, inNum, outNum, 0, 0, false);
      pools.push_back(pool);
      return pool;
    };
    env.stopPool = [](std::shared_ptr<i2p::tunnel::TunnelPool> p) { p->SetActive(false); };
    env.deletePool = [](std::shared_ptr<i2p::tunnel::TunnelPool>) {};
    env.dispatch = [](std::shared_ptr<i2p::I2NPMessage>) {};
    env.timerScale = timerScale;
    i2p::client::SetDestinationEnvironment(env);
  }
  ~Net() { i2p::client::SetDestinationEnvironment({}); }

  Floodfill& AddFloodfill() {
    auto f = std::make_unique<Floodfill>();
    f->keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                       i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD);
    // the address is never contacted: it only gives the record its transports
    auto rec = zorv_test::BuildPeerRecord(f->keys, i2p::util::NowMilliseconds(), "fR");
    f->ri = std::make_shared<i2p::data::RouterInfo>(rec.data(), rec.size());
    std::vector<uint8_t> priv(f->keys.GetPrivateKey(), f->keys.GetPrivateKey() + 32);
    f->endpoint = std::make_unique<garlictest::TestDestination>(std::vector<i2p::data::CryptoKeyType>{4}, nullptr,
                                                                std::map<i2p::data::CryptoKeyType, std::vector<uint8_t>>{{4, priv}});
    floodfills.push_back(std::move(f));
    return *floodfills.back();
  }

  // The floodfill of the smallest XOR distance to the day's routing key of key, among those not
  // excluded (null when none is left).
  Floodfill* Closest(const IdentHash& key, const std::set<IdentHash>& excluded = {}) {
    const auto routingKey = i2p::data::CreateRoutingKey(key);
    Floodfill* best = nullptr;
    i2p::data::Tag<32> bestDistance;
    for (auto& f : floodfills) {
      if (excluded.count(f->ri->GetIdentHash())) continue;
      const auto d = i2p::data::XORMetric(routingKey, f->ri->GetIdentHash());
      if (!best || std::memcmp(d.data(), bestDistance.data(), 32) < 0) {
        best = f.get();
        bestDistance = d;
      }
    }
    return best;
  }

  // Gives a destination's pool one inbound tunnel (registered here) and one outbound tunnel.
  void AttachTunnels(std::shared_ptr<i2p::client::LeaseSetDestination> dest) {
    IdentHash gw;
    RAND_bytes(gw.data(), 32);
    const uint32_t id = nextTunnelID++;
    auto in = std::make_shared<zorv_test::StandInInbound>(gw, id);
    inbound[{gw.ToBase64(), id}] = dest;
    dest->GetTunnelPool()->OnTunnelCreated(std::make_shared<zorv_test::StandInOutbound>(
        [this](const uint8_t* gw, uint32_t t, std::shared_ptr<i2p::I2NPMessage> m) { Deliver(gw, t, std::move(m)); }));
    dest->GetTunnelPool()->OnTunnelCreated(std::static_pointer_cast<i2p::tunnel::InboundTunnel>(in));
  }

  void Deliver(const uint8_t* gw, uint32_t tunnel, std::shared_ptr<i2p::I2NPMessage> msg) {
    if (!msg) return;
    msg->EnsureChks();
    const IdentHash hash(gw);
    for (auto& f : floodfills)
      if (f->ri->GetIdentHash() == hash) return HandleAtFloodfill(*f, msg);
    auto it = inbound.find({hash.ToBase64(), tunnel});
    if (it == inbound.end()) return;
    auto dest = it->second.lock();
    if (!dest) return;
    auto copy = i2p::CreateI2NPMessageFromBuffer(msg->GetBuffer(), msg->GetLength());
    if (copy->GetTypeID() == i2p::eI2NPGarlic)
      dest->ProcessGarlicMessage(copy);
    else if (copy->GetTypeID() == i2p::eI2NPDeliveryStatus)
      dest->ProcessDeliveryStatusMessage(copy);
    else
      dest->HandleI2NPMessage(copy->GetBuffer(), copy->GetLength());
  }

  void HandleAtFloodfill(Floodfill& f, std::shared_ptr<i2p::I2NPMessage> garlic) {
    i2p::crypto::NoiseSymmetricState st;
    i2p::crypto::InitNoiseNState(st, f.endpoint->GetEncryptionPublicKey(4));
    auto session = std::make_shared<i2p::garlic::RouterIncomingRatchetSession>(f.endpoint.get(), st);
    f.endpoint->received.clear();
    const uint32_t L = i2p::util::BufBE32(garlic->GetPayload());
    std::vector<uint8_t> body(garlic->GetPayload() + 4, garlic->GetPayload() + 4 + L);
    if (!session->HandleNextMessage(body.data(), body.size())) return;
    for (auto& m : f.endpoint->received) {
      const uint8_t* p = m.payload.data();
      const size_t n = m.payload.size();
      if (m.type == i2p::eI2NPDatabaseStore && n > 37) {
        f.stores++;
        const IdentHash key(p);
        f.storeKeys.push_back(key);
        const uint32_t token = i2p::util::BufBE32(p + 33);
        const size_t off = token ? 73 : 37;
        f.stored[key] = {p[32], std::vector<uint8_t>(p + off, p + n)};
        if (token && f.confirm) {
          const uint32_t replyTunnel = i2p::util::BufBE32(p + 37);
          Deliver(p + 41, replyTunnel, i2p::CreateDeliveryStatusMsg(token));
        }
      } else if (m.type == i2p::eI2NPDatabaseLookup && n > 71) {
        f.lookups++;
        f.lookupKeys.emplace_back(p);
        if (!f.answer) continue;
        const IdentHash key(p);
        const IdentHash replyGw(p + 32);
        const uint32_t replyTunnel = i2p::util::BufBE32(p + 65);
        const size_t numExcluded = i2p::util::BufBE16(p + 69);
        const uint8_t* replyKey = p + 71 + 32 * numExcluded;
        uint64_t tag;
        std::memcpy(&tag, replyKey + 33, 8);
        std::shared_ptr<i2p::I2NPMessage> reply;
        auto it = f.stored.find(key);
        if (it != f.stored.end())
          reply = i2p::CreateLeaseSetDatabaseStoreMsg(key, it->second.first, it->second.second.data(),
                                                      it->second.second.size());
        else
          reply = i2p::CreateDatabaseSearchReplyMsg(key, f.searchReplyPeers);
        Deliver(replyGw.data(), replyTunnel, i2p::garlic::WrapECIESX25519Message(reply, replyKey, tag));
      }
    }
  }

  // Runs the loop until pred holds or the (real) limit passes.
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Stops a destination from the test thread: the loop is stopped first, so that the stop
  // runs here instead of waiting for a loop that nobody runs.
  void Stop(const std::shared_ptr<i2p::client::ClientDestination>& d) {
    io.stop();
    d->Stop();
    RunFor(std::chrono::milliseconds(5));
  }
  void RunFor(std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
  }

  boost::asio::io_context io;
  std::vector<std::unique_ptr<Floodfill>> floodfills;
  std::vector<std::shared_ptr<i2p::tunnel::TunnelPool>> pools;
  std::vector<IdentHash> requestedRouters;
  // keyed by the Base64 gateway: a pair of ident hashes would compare their addresses
  std::map<std::pair<std::string, uint32_t>, std::weak_ptr<i2p::client::LeaseSetDestination>> inbound;
  uint32_t nextTunnelID = 1000;
  bool ignoreExcluded = false;  // the floodfill lookup offers excluded floodfills again
};

// A data directory of its own for the key files.
class ScopedDataDir {
 public:
  ScopedDataDir() : m_Old(i2p::fs::GetDataDirectoryCopy()) {
    m_Dir = testing::TempDir() + "zorv-dest-" + std::to_string(getpid()) + "-" + std::to_string(Counter()++);
    std::filesystem::remove_all(m_Dir);
    i2p::fs::LocateDataDir(m_Dir);
    i2p::fs::CreateDataDirs();
  }
  ~ScopedDataDir() {
    std::filesystem::remove_all(m_Dir);
    i2p::fs::LocateDataDir(m_Old);
  }
  const std::string& Path() const { return m_Dir; }

 private:
  static int& Counter() {
    static int c = 0;
    return c;
  }
  std::string m_Old, m_Dir;
};

inline i2p::data::PrivateKeys NewDestinationKeys(
    i2p::data::SigningKeyType sig = i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519) {
  return i2p::data::PrivateKeys::CreateRandomKeys(sig, i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL, true);
}

inline std::shared_ptr<i2p::client::ClientDestination> MakeDestination(Net& net, const i2p::data::PrivateKeys& keys,
                                                                       bool isPublic,
                                                                       const i2p::util::Mapping* params = nullptr) {
  return std::make_shared<i2p::client::ClientDestination>(net.io, keys, isPublic, params);
}

}  // namespace desttest

#endif

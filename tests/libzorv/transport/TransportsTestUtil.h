#ifndef ZORV_TESTS_TRANSPORTS_TEST_UTIL_H
#define ZORV_TESTS_TRANSPORTS_TEST_UTIL_H

// Fakes for the transports manager: sessions that record what they are given, router records
// with chosen transports, caps and version, a network database and profiles that answer from
// tables and record what they are told, and a wall and monotonic clock the test moves.

#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "data/Identity.h"
#include "data/RouterInfo.h"
#include "i2np/I2NPProtocol.h"
#include "transport/SSU2Server.h"
#include "transport/TransportSession.h"
#include "transport/Transports.h"
#include "util/Timestamp.h"

namespace zorv_test {

using i2p::data::IdentHash;
using i2p::data::RouterInfo;

// A process-wide clock the test sets; both the wall and the monotonic clock read it.
class FakeClock {
 public:
  FakeClock() {
    s_Now = 1700000000ULL * 1000000;
    i2p::util::SetWallClockSource(&Read);
    i2p::util::SetMonotonicClockSource(&Read);
  }
  ~FakeClock() {
    i2p::util::SetWallClockSource(nullptr);
    i2p::util::SetMonotonicClockSource(nullptr);
  }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  void AdvanceSeconds(int64_t s) { s_Now += uint64_t(s * 1000000); }
  void AdvanceMilliseconds(int64_t ms) { s_Now += uint64_t(ms * 1000); }
  uint64_t Seconds() const { return s_Now / 1000000; }

 private:
  static uint64_t Read() { return s_Now.load(); }
  static inline std::atomic<uint64_t> s_Now{0};
};

// A new router identity; its keys are kept so that a record can be signed for it later.
inline std::map<IdentHash, i2p::data::PrivateKeys>& TestRouterKeysByHash() {
  static std::map<IdentHash, i2p::data::PrivateKeys> keys;
  return keys;
}
inline std::mutex& TestRouterKeysMutex() {
  static std::mutex m;
  return m;
}
inline std::shared_ptr<const i2p::data::IdentityEx> NewRouterIdentity() {
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(7, 4);
  auto ident = keys.GetPublic();
  std::lock_guard<std::mutex> l(TestRouterKeysMutex());
  TestRouterKeysByHash().emplace(ident->GetIdentHash(), keys);
  return ident;
}

// A signed record of an identity made by NewRouterIdentity, parsed as received, then given the
// chosen reachable (and directly connectable) transports and caps; an address host per
// transport index can be added.
class TestRouterInfo : public RouterInfo {
 public:
  explicit TestRouterInfo(const std::shared_ptr<const i2p::data::IdentityEx>& ident, uint8_t transports = eNTCP2V4,
                          uint8_t caps = eReachable | eHighBandwidth, const char* version = "0.9.62")
      : TestRouterInfo(RecordFor(ident, version), transports, caps) {}
  void SetHost(SupportedTransportsIdx idx, const char* host) {
    auto addresses = std::make_shared<Addresses>(*GetAddresses());
    auto a = std::make_shared<Address>();
    a->host = boost::asio::ip::make_address(host);
    (*addresses)[idx] = a;
    SetAddresses(addresses);
  }
  // A full address at the index: its transport follows from the index; published or not,
  // with a "pq" value and, for SSU2, introducers.
  void SetAddress(SupportedTransportsIdx idx, const char* host, int port, bool published, int pq = 2,
                  int numIntroducers = 0) {
    auto addresses = std::make_shared<Addresses>(*GetAddresses());
    auto a = std::make_shared<Address>();
    const bool ssu2 = idx == eSSU2V4Idx || idx == eSSU2V6Idx;
    a->transportStyle = ssu2 ? eTransportSSU2 : eTransportNTCP2;
    if (host) a->host = boost::asio::ip::make_address(host);
    a->port = port;
    a->published = published;
    a->pqLevel = pq;
    a->caps = (idx == eNTCP2V4Idx || idx == eSSU2V4Idx) ? eV4 : eV6;
    if (ssu2) {
      a->ssu = std::make_unique<SSU2Ext>();
      a->ssu->introducers.resize(size_t(numIntroducers));
    }
    (*addresses)[idx] = a;
    SetAddresses(addresses);
  }
  // The three transport sets as the network database would hold them.
  void SetTransportSets(uint8_t supported, uint8_t reachable, uint8_t directlyConnectable) {
    SetTransports(supported, reachable, directlyConnectable);
  }

 private:
  TestRouterInfo(const std::vector<uint8_t>& record, uint8_t transports, uint8_t caps)
      : RouterInfo(record.data(), record.size()) {
    SetTransports(transports, transports, transports);
    SetCapsBits(caps);
    SetUnreachable(false);
  }
  static std::vector<uint8_t> RecordFor(const std::shared_ptr<const i2p::data::IdentityEx>& ident,
                                        const char* version) {
    i2p::data::PrivateKeys keys;
    {
      std::lock_guard<std::mutex> l(TestRouterKeysMutex());
      keys = TestRouterKeysByHash().at(ident->GetIdentHash());
    }
    i2p::data::LocalRouterInfo ri;
    ri.SetRouterIdentity(keys.GetPublic());
    ri.SetProperty("netId", "2");
    ri.SetProperty("router.version", version);
    ri.SignRecord(keys);
    return std::vector<uint8_t>(ri.GetBuffer(), ri.GetBuffer() + ri.GetBufferLen());
  }
};

class FakeSession : public i2p::transport::TransportSession {
 public:
  // An outgoing session when r is given; otherwise incoming, with ident as the peer.
  FakeSession(std::shared_ptr<const RouterInfo> r, const char* remote,
              std::shared_ptr<const i2p::data::IdentityEx> ident = nullptr)
      : TransportSession(r, 10), m_Remote(boost::asio::ip::make_address(remote)) {
    if (ident) SetRemoteIdentity(std::move(ident));
  }

  void Done() override { m_Done++; }
  void SendI2NPMessages(std::list<std::shared_ptr<i2p::I2NPMessage>>& msgs) override {
    m_NumSent += msgs.size();
    msgs.clear();
  }
  void SendLocalRouterInfo(bool update) override {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_RouterInfoUpdates.push_back(update);
  }
  bool IsEstablished() const override { return m_Established; }
  RouterInfo::SupportedTransports GetTransportType() const override { return m_Type; }
  boost::asio::ip::address GetRemoteEndpoint() const override { return m_Remote; }

  size_t NumSent() const { return m_NumSent; }
  std::vector<bool> RouterInfoUpdates() const {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_RouterInfoUpdates;
  }
  int NumDone() const { return m_Done; }
  void SetEstablished(bool e) { m_Established = e; }
  void SetTransportType(RouterInfo::SupportedTransports t) { m_Type = t; }  // before it is handed over

 private:
  boost::asio::ip::address m_Remote;
  RouterInfo::SupportedTransports m_Type = RouterInfo::eNTCP2V4;
  std::atomic<bool> m_Established{true};
  std::atomic<int> m_Done{0};
  mutable std::mutex m_Mutex;
  std::atomic<size_t> m_NumSent{0};
  std::vector<bool> m_RouterInfoUpdates;
};

// The network database, profiles and connect step as tables the test fills, with a record of
// every call the manager makes.
struct FakeRouterWorld {
  std::mutex mutex;
  std::map<IdentHash, std::shared_ptr<RouterInfo>> routers;
  std::set<IdentHash> unreachableProfiles;
  std::map<IdentHash, uint8_t> excluded;
  std::map<IdentHash, int> connectCalls, profileConnected, markedReachable;
  IdentHash own;
  // What the connect step does for a peer: by default it keeps waiting (true).
  std::function<bool(const IdentHash&, std::shared_ptr<i2p::transport::Peer>)> onConnect;

  FakeRouterWorld() { own.data()[0] = 0xEE; }

  void Add(std::shared_ptr<RouterInfo> r) {
    std::lock_guard<std::mutex> l(mutex);
    routers[r->GetIdentHash()] = std::move(r);
  }
  int ConnectCalls(const IdentHash& h) {
    std::lock_guard<std::mutex> l(mutex);
    return connectCalls[h];
  }

  i2p::transport::TransportsEnvironment Environment() {
    i2p::transport::TransportsEnvironment env;
    env.findRouter = [this](const IdentHash& h) -> std::shared_ptr<RouterInfo> {
      std::lock_guard<std::mutex> l(mutex);
      auto it = routers.find(h);
      return it == routers.end() ? nullptr : it->second;
    };
    env.requestRouter = [](const IdentHash&, std::function<void(std::shared_ptr<RouterInfo>)>) {};
    env.isRouterUnreachable = [this](const IdentHash& h) {
      std::lock_guard<std::mutex> l(mutex);
      return unreachableProfiles.count(h) > 0;
    };
    env.excludeReachableTransports = [this](const IdentHash& h, uint8_t t) {
      std::lock_guard<std::mutex> l(mutex);
      excluded[h] |= t;
    };
    env.setUnreachable = [this](const IdentHash& h, bool u) {
      std::lock_guard<std::mutex> l(mutex);
      if (!u) markedReachable[h]++;
    };
    env.profileConnected = [this](const IdentHash& h) {
      std::lock_guard<std::mutex> l(mutex);
      profileConnected[h]++;
    };
    env.randomRouterInFamily = [](int) { return nullptr; };
    env.familyID = [](const std::string&) { return 0; };
    env.connectToPeer = [this](const IdentHash& h, std::shared_ptr<i2p::transport::Peer> p) {
      std::function<bool(const IdentHash&, std::shared_ptr<i2p::transport::Peer>)> f;
      {
        std::lock_guard<std::mutex> l(mutex);
        connectCalls[h]++;
        f = onConnect;
      }
      return f ? f(h, std::move(p)) : true;
    };
    env.localIdentHash = [this] { return own; };
    env.localSupportedTransports = [] { return uint8_t(0x1F); };
    env.isProxyOrStan = [] { return false; };
    env.bandwidthLimit = [] { return uint64_t(32); };
    env.shareRatio = [] { return 100; };
    return env;
  }
};

// A message of the given type with a 4-byte payload; with a drop callback that counts.
inline std::shared_ptr<i2p::I2NPMessage> TestMessage(std::atomic<int>* drops = nullptr,
                                                     uint8_t type = i2p::eI2NPData) {
  auto m = i2p::NewI2NPShortMessage();
  const uint8_t payload[4] = {1, 2, 3, 4};
  m->Append(payload, sizeof(payload));
  m->FillHeader(type);
  if (drops) m->onDrop = [drops] { (*drops)++; };
  return m;
}

// An SSU2 transport that answers from fields the test sets and records every request.
class FakeSSU2Server : public i2p::transport::SSU2Server {
 public:
  using SSU2Server::SSU2Server;
  bool CreateSession(std::shared_ptr<const RouterInfo> router, std::shared_ptr<const RouterInfo::Address> address,
                     bool peerTest) override {
    std::lock_guard<std::mutex> l(mutex);
    created.push_back({router->GetIdentHash(), address, peerTest});
    return createResult;
  }
  bool IsConnectedRecently(const boost::asio::ip::udp::endpoint& ep, bool max) const override {
    std::lock_guard<std::mutex> l(mutex);
    recentQueries.push_back({ep, max});
    return recent.count(ep) > 0;
  }
  bool StartPeerTest(std::shared_ptr<const RouterInfo> router, bool v4) override {
    std::lock_guard<std::mutex> l(mutex);
    peerTests.push_back({router->GetIdentHash(), v4});
    return true;
  }
  bool SetProxy(const std::string& address, uint16_t port) override {
    std::lock_guard<std::mutex> l(mutex);
    proxies.push_back(address + ":" + std::to_string(port));
    SetThroughProxy(proxyResult);
    return proxyResult;
  }
  void SetLocalAddress(const boost::asio::ip::address& addr) override {
    std::lock_guard<std::mutex> l(mutex);
    localAddresses.push_back(addr.to_string());
  }
  void Start() override { started = true; }
  void Stop() override {}

  struct Created {
    IdentHash ident;
    std::shared_ptr<const RouterInfo::Address> address;
    bool peerTest;
  };
  mutable std::mutex mutex;
  bool createResult = true, proxyResult = true;
  std::atomic<bool> started{false};
  std::set<boost::asio::ip::udp::endpoint> recent;
  std::vector<Created> created;
  mutable std::vector<std::pair<boost::asio::ip::udp::endpoint, bool>> recentQueries;
  std::vector<std::pair<IdentHash, bool>> peerTests;
  std::vector<std::string> proxies, localAddresses;
};

// Runs every handler posted to the manager's loop, on the calling thread.
inline void Drain(i2p::transport::Transports& t) {
  t.GetService().restart();
  t.GetService().poll();
}

}  // namespace zorv_test

#endif

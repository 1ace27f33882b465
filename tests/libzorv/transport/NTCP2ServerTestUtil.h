#ifndef ZORV_TESTS_NTCP2_SERVER_TEST_UTIL_H
#define ZORV_TESTS_NTCP2_SERVER_TEST_UTIL_H

// Routers of our own in one process, each with its keys, a signed record that publishes an
// NTCP2 address on 127.0.0.1 and an NTCP2 server whose environment records what the
// sessions report (connects, disconnects, bans, received messages, the router's errors).

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "data/Identity.h"
#include "data/RouterInfo.h"
#include "i2np/I2NPProtocol.h"
#include "transport/NTCP2Server.h"
#include "transport/NTCP2Session.h"
#include "transport/Transports.h"
#include "util/BigEndian.h"
#include "util/Timestamp.h"

namespace ntcp2_server_test {

using i2p::transport::NTCP2Server;
using i2p::transport::NTCP2Session;

inline std::atomic<uint64_t> g_WallMicros{0};
inline uint64_t Wall() { return g_WallMicros.load(); }

// The wall clock stands still at a chosen time while the guard lives; reserved ranges are
// not checked (every router is on 127.0.0.1).
class TestClock {
 public:
  explicit TestClock(uint64_t ms = 1734400000000ull) {
    SetMillis(ms);
    i2p::util::SetWallClockSource(Wall);
    i2p::transport::transports.SetCheckReserved(false);
  }
  ~TestClock() {
    i2p::util::SetWallClockSource(nullptr);
    i2p::transport::transports.SetCheckReserved(true);
  }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;
  void SetMillis(uint64_t ms) { g_WallMicros = ms * 1000; }
  uint64_t Millis() const { return g_WallMicros / 1000; }
  void Advance(uint64_t seconds) { g_WallMicros += seconds * 1000000; }
};

// A port that is free now, for a router the test starts a moment later. Drawn below the
// ephemeral range (32768 and up) and below the live networks' ports (20000 and up): a port
// the system handed out would soon be the local port of some other test's connection, and
// the router's bind would fail.
inline uint16_t FreePort() {
  static std::mt19937 rng{std::random_device{}()};
  boost::asio::io_context io;
  for (int attempt = 0; attempt < 100; attempt++) {
    const auto port = uint16_t(10000 + rng() % 10000);
    boost::asio::ip::tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) a.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return port;
  }
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Waits (bounded) until the condition holds.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// What a router's record says of it.
struct RecordOptions {
  std::string version = "0.9.62";
  std::string caps = "XR";
  int64_t ageMs = 0;          // the record was signed this long before the clock's time
  bool wrongStaticKey = false;  // the published "s" is not the router's key
  int pq = 0;                 // the published "pq" value (0: none)
};

class TestRouter {
 public:
  explicit TestRouter(uint16_t port = FreePort(), int version = 2)
      : m_Keys(i2p::data::PrivateKeys::CreateRandomKeys(7, 4)), m_Port(port) {
    m_StaticKeys = std::make_shared<i2p::crypto::X25519Keys>();
    m_StaticKeys->GenerateKeys();
    RAND_bytes(m_IV.data(), 16);
    Sign({});
    m_Server = std::make_unique<NTCP2Server>();
    m_Server->SetVersion(version);
    m_Server->SetEnvironment(Environment());
  }
  ~TestRouter() {
    m_Server->Stop();
    // the sessions go while the server's loop still exists
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Connected.clear();
    m_Disconnected.clear();
  }

  // Signs the record again (before the server starts or before a dial to a peer).
  void Sign(const RecordOptions& o) {
    m_Options = o;
    auto ri = std::make_shared<i2p::data::LocalRouterInfo>();
    ri->SetRouterIdentity(m_Keys.GetPublic());
    uint8_t s[32];
    std::memcpy(s, m_StaticKeys->GetPublicKey(), 32);
    if (o.wrongStaticKey) s[0] ^= 1;
    ri->AddPublishedNTCP2Address(s, m_IV.data(), boost::asio::ip::make_address("127.0.0.1"), m_Port);
    if (o.pq) (*ri->GetAddresses())[0]->pqLevel = o.pq;
    ri->SetProperty("netId", "2");
    ri->SetProperty("router.version", o.version);
    ri->SetProperty("caps", o.caps);
    const uint64_t now = Wall();
    g_WallMicros = now - uint64_t(o.ageMs) * 1000;
    ri->SignRecord(m_Keys);
    g_WallMicros = now;
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Record = std::vector<uint8_t>(ri->GetBuffer(), ri->GetBuffer() + ri->GetBufferLen());
    m_RouterInfo = ri;
  }

  // Starts the server on the record's port. Another process can take a drawn port before the
  // server binds it (a connection to it would then reach that process); then another port is
  // drawn, the record signed again and a new server, with this one's settings, started on it.
  void Listen() {
    for (int attempt = 0; attempt < 20; attempt++) {
      m_Server->StartListening();
      if (m_Server->GetListenEndpointV4().port() == m_Port) return;
      auto env = m_Server->GetEnvironment();
      const int version = m_Server->GetVersion();
      m_Server->Stop();
      m_Port = FreePort();
      Sign(m_Options);
      m_Server = std::make_unique<NTCP2Server>();
      m_Server->SetVersion(version);
      m_Server->SetEnvironment(env);
    }
    throw std::runtime_error("no free port to listen on");
  }

  NTCP2Server& Server() { return *m_Server; }
  const i2p::data::IdentHash& Ident() const { return m_Keys.GetPublic()->GetIdentHash(); }
  std::vector<uint8_t> Record() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Record;
  }
  // The record as another router parses it.
  std::shared_ptr<const i2p::data::RouterInfo> Parsed() {
    auto r = Record();
    return std::make_shared<i2p::data::RouterInfo>(r.data(), r.size());
  }
  uint16_t Port() const { return m_Port; }

  // Opens an outgoing session to the peer (its record as published) and returns it.
  std::shared_ptr<NTCP2Session> Dial(TestRouter& peer) {
    auto r = peer.Parsed();
    auto session = std::make_shared<NTCP2Session>(*m_Server, r, r->GetNTCP2V4Address());
    m_Server->OpenOutgoing(session);
    return session;
  }

  // Observations.
  std::mutex m_Mutex;
  std::vector<std::shared_ptr<i2p::I2NPMessage>> m_Received;
  std::vector<std::shared_ptr<i2p::transport::TransportSession>> m_Connected, m_Disconnected;
  std::vector<std::vector<uint8_t>> m_PeerRecords;  // records received in the data phase
  std::vector<boost::asio::ip::address> m_Bans;
  std::atomic<int> m_ErrorV4{0}, m_ErrorV6{0};
  std::atomic<bool> m_Banned{false};

  size_t NumReceived() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Received.size();
  }
  size_t NumPeerRecords() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_PeerRecords.size();
  }
  size_t NumConnected() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Connected.size();
  }
  size_t NumDisconnected() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Disconnected.size();
  }

 private:
  i2p::transport::NTCP2ServerEnvironment Environment() {
    i2p::transport::NTCP2ServerEnvironment env;
    env.localRouter = [this] {
      auto local = std::make_shared<i2p::transport::NTCP2LocalRouter>();
      local->identHash = Ident();
      local->networkId = 2;
      local->staticKeys = m_StaticKeys;
      std::memcpy(local->iv.data(), m_IV.data(), 16);
      local->routerInfo = [this] { return Record(); };
      return std::shared_ptr<const i2p::transport::NTCP2LocalRouter>(local);
    };
    env.localAddresses = [this] {
      std::lock_guard<std::mutex> l(m_Mutex);
      return m_RouterInfo->GetAddresses();
    };
    env.localSupportedTransports = [this] {
      std::lock_guard<std::mutex> l(m_Mutex);
      return m_RouterInfo->GetSupportedTransports();
    };
    env.getError = [this](bool v6) { return (v6 ? m_ErrorV6 : m_ErrorV4).load(); };
    env.setError = [this](bool v6, int e) { (v6 ? m_ErrorV6 : m_ErrorV4) = e; };
    env.addRouterInfo = [](const uint8_t* buf, size_t len) -> std::shared_ptr<const i2p::data::RouterInfo> {
      auto r = std::make_shared<i2p::data::RouterInfo>(buf, len);
      return r->IsUnreachable() ? nullptr : r;
    };
    env.setUnreachable = [](const i2p::data::IdentHash&, bool) {};
    env.isDuplicated = [](const i2p::data::IdentHash&) { return false; };
    env.markDuplicated = [](const i2p::data::IdentHash&) {};
    env.peerConnected = [this](std::shared_ptr<i2p::transport::TransportSession> s) {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Connected.push_back(std::move(s));
    };
    env.peerDisconnected = [this](std::shared_ptr<i2p::transport::TransportSession> s) {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Disconnected.push_back(std::move(s));
    };
    env.updatePeerRouterInfo = [this](std::shared_ptr<const i2p::data::RouterInfo> r) {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_PeerRecords.emplace_back(r->GetBuffer(), r->GetBuffer() + r->GetBufferLen());
    };
    env.isInReservedRange = [](const boost::asio::ip::address&) { return false; };
    env.isBanned = [this](const boost::asio::ip::address&) { return m_Banned.load(); };
    env.addBan = [this](const boost::asio::ip::address& a) {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Bans.push_back(a);
      return true;
    };
    env.updateSentBytes = [](uint64_t) {};
    env.updateReceivedBytes = [](uint64_t) {};
    env.receivedMessage = [this](std::shared_ptr<i2p::I2NPMessage> msg) {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Received.push_back(std::move(msg));
    };
    return env;
  }

  i2p::data::PrivateKeys m_Keys;
  std::shared_ptr<i2p::crypto::X25519Keys> m_StaticKeys;
  std::array<uint8_t, 16> m_IV{};
  uint16_t m_Port;
  RecordOptions m_Options;
  std::vector<uint8_t> m_Record;
  std::shared_ptr<i2p::data::LocalRouterInfo> m_RouterInfo;
  std::unique_ptr<NTCP2Server> m_Server;
};

// A Data message whose payload starts with a sequence number, padded to the given size.
inline std::shared_ptr<i2p::I2NPMessage> NumberedMessage(uint32_t n, size_t size = 64) {
  std::vector<uint8_t> payload(std::max<size_t>(size, 4));
  i2p::util::PutBE32(payload.data(), n);
  return i2p::CreateI2NPMessage(i2p::eI2NPData, payload.data(), payload.size());
}

inline uint32_t NumberOf(const i2p::I2NPMessage& msg) { return i2p::util::BufBE32(msg.GetPayload()); }

}  // namespace ntcp2_server_test

#endif

/*
 * Builds a router from RecordOptions: TestRouter makes the keys, signs a record, keeps its bytes
 * and wires an SSU2Server to callbacks that point back into the object. A test usually creates a
 * LoopbackRecords guard, then the routers, calls Start(), dials one router from another and blocks
 * in WaitForReports. The server reaches the router through the callbacks set in Environment(),
 * which read the keys and settings and append sessions and messages to lists under m_Mutex. The
 * test reads those lists through locking accessors and changes behaviour such as signing or record
 * storage through atomics while the server runs.
 */
#ifndef ZORV_TESTS_SSU2_SERVER_TEST_UTIL_H
#define ZORV_TESTS_SSU2_SERVER_TEST_UTIL_H

// Routers of our own in one process, each with its keys, a signed record that publishes an
// SSU2 address on 127.0.0.1 and an SSU2 server whose environment records what the sessions
// report (connects, disconnects, received I2NP messages).


#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "data/Identity.h"
#include "util/Base.h"
#include "data/RouterInfo.h"
#include "i2np/I2NPProtocol.h"
#include "transport/SSU2Server.h"
#include "transport/SSU2Session.h"
#include "transport/Transports.h"
#include "util/Timestamp.h"

namespace ssu2_server_test {

using i2p::transport::SSU2Server;
using i2p::transport::SSU2Session;
using udp = boost::asio::ip::udp;

// Every router is on 127.0.0.1: records keep their loopback hosts while the guard lives.
class LoopbackRecords {
 public:
  LoopbackRecords() { i2p::transport::transports.SetCheckReserved(false); }
  // Sets the check back to true rather than to its earlier value, so guards must not be nested:
  // the end of an inner one would switch the check on for the outer one. Declare the guard before
  // the routers, because records are parsed again on each Parsed() call.
  ~LoopbackRecords() { i2p::transport::transports.SetCheckReserved(true); }
};

// Binding to port 0 lets the system pick an unused port, and the socket closes on return so that
// the server can bind it later. The number is needed this early because it goes into the signed
// record before the server is started.
inline uint16_t FreeUdpPort() {
  boost::asio::io_context io;
  udp::socket s(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// Waits (bounded) until the condition holds.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it runs at least once even with a limit of
  // zero. The steady clock keeps the limit independent of any wall clock source a test installs.
  // Polling suits values that have no notification, such as queue sizes; for connects and
  // disconnects WaitForReports wakes sooner.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Read once by the TestRouter constructor; later changes to the options have no effect. A zero in
// pq, mtu or ageMs leaves the matching step out, so the address keeps what AddPublishedSSU2Address
// gave it and signing uses the normal clock.
struct RecordOptions {
  int version = 2;        // the server's protocol version
  int pq = 0;             // the published "pq" of the SSU2 address (0: none)
  int mtu = 0;            // the SSU2 address's MTU (0: none given)
  size_t padding = 0;     // bytes of extra properties, to make the record large
  // A published SSU2 address offers peer tests ("B") and introductions ("C") unless cleared.
  bool peerTesting = true;
  bool introducer = true;
  i2p::data::SigningKeyType signingType = i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519;
  std::string routerVersion = "0.9.62";
  std::string caps = "XR";
  int64_t ageMs = 0;  // the record is signed this long before now (negative: ahead)
};

// The wall clock shifted back by g_SignShiftMs while a record with an age is signed.
inline std::atomic<int64_t> g_SignShiftMs{0};
inline uint64_t ShiftedWallClock() {
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The clock counts microseconds and the shift milliseconds, hence the factor: an age of 60000 ms
  // takes 60000000 from the count, and a negative age moves the time forward.
  return uint64_t(now - g_SignShiftMs.load() * 1000);
}

class TestRouter {
 public:
  // The server is set up but not started, so a test can work on its tables from its own thread and
  // call Start() when it needs real traffic.
  explicit TestRouter(const RecordOptions& o = {})
      : m_Keys(i2p::data::PrivateKeys::CreateRandomKeys(o.signingType)), m_Port(FreeUdpPort()) {
    m_StaticKeys = std::make_shared<i2p::crypto::X25519Keys>();
    m_StaticKeys->GenerateKeys();
    RAND_bytes(m_IntroKey.data(), 32);
    auto ri = std::make_shared<i2p::data::LocalRouterInfo>();
    ri->SetRouterIdentity(m_Keys.GetPublic());
    ri->AddPublishedSSU2Address(m_StaticKeys->GetPublicKey(), m_IntroKey.data(),
                                boost::asio::ip::make_address("127.0.0.1"), m_Port);
    // The address is edited in place, which has to happen before SignRecord so that the published
    // bytes carry the changes.
    auto a = (*ri->GetAddresses())[i2p::data::RouterInfo::eSSU2V4Idx];
    if (o.pq) a->pqLevel = o.pq;
    if (o.mtu) a->ssu->mtu = o.mtu;
    if (!o.peerTesting) a->caps &= uint8_t(~i2p::data::RouterInfo::eSSUTesting);
    if (!o.introducer) a->caps &= uint8_t(~i2p::data::RouterInfo::eSSUIntroducer);
    ri->SetProperty("netId", "2");
    ri->SetProperty("router.version", o.routerVersion);
    ri->SetProperty("caps", o.caps);
    // Each 150 random bytes become 200 Base64 characters, so the loop counts in steps of 200 and
    // rounds up: a padding of 500 gives three properties with 600 characters, and 0 gives none.
    // The index in the name keeps the properties from replacing each other.
    for (size_t i = 0; i * 200 < o.padding; i++) {
      std::vector<uint8_t> bytes(150);
      RAND_bytes(bytes.data(), bytes.size());
      ri->SetProperty("zorv.pad" + std::to_string(i), i2p::data::EncodeBase64(bytes.data(), bytes.size()));
    }
    if (o.ageMs) {
      // The shift is one variable for the whole process, so it is set right before signing and the
      // normal clock is restored right after. Records with an age must therefore not be signed on
      // two threads at once.
      g_SignShiftMs = o.ageMs;
      i2p::util::SetWallClockSource(ShiftedWallClock);
    }
    ri->SignRecord(m_Keys);
    if (o.ageMs) i2p::util::SetWallClockSource(nullptr);
    // Peers get these bytes, not the live object. They stay as signed for the router's lifetime,
    // which is why the callbacks can read them without the lock.
    m_Record = std::vector<uint8_t>(ri->GetBuffer(), ri->GetBuffer() + ri->GetBufferLen());
    m_RouterInfo = ri;
    m_Server = std::make_unique<SSU2Server>();
    m_Server->SetVersion(o.version);
    m_Server->SetEnvironment(Environment(o.version));
  }
  ~TestRouter() {
    // Stop comes before the lock is taken: the callbacks lock m_Mutex too, so a session that
    // reports its end during Stop would otherwise block for good. The lists are then emptied while
    // the server still exists, since sessions are built with a reference to it.
    m_Server->Stop();
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Connected.clear();
    m_Disconnected.clear();
  }

  SSU2Server& Server() { return *m_Server; }
  // Whether the router's database holds a record of that router.
  bool Knows(const i2p::data::IdentHash& h) {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Known.count(h) != 0;
  }
  void Start() { m_Server->Start(); }
  const i2p::data::IdentHash& Ident() const { return m_Keys.GetPublic()->GetIdentHash(); }
  uint16_t Port() const { return m_Port; }
  udp::endpoint Endpoint() const { return udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), m_Port); }
  const std::vector<uint8_t>& Record() const { return m_Record; }
  const std::array<uint8_t, 32>& IntroKey() const { return m_IntroKey; }
  std::shared_ptr<i2p::crypto::X25519Keys> StaticKeys() const { return m_StaticKeys; }
  // The record as another router parses it.
  std::shared_ptr<const i2p::data::RouterInfo> Parsed() const {
    // Each call parses the bytes into a new object, so no two callers share state through it.
    return std::make_shared<i2p::data::RouterInfo>(m_Record.data(), m_Record.size());
  }
  const i2p::data::PrivateKeys& Keys() const { return m_Keys; }
  // A record of this router as a firewalled one publishes it: the SSU2 address without host
  // or port, reachable through the introducers.
  std::shared_ptr<const i2p::data::RouterInfo> FirewalledRecord(const std::vector<i2p::data::RouterInfo::Introducer>& intros) const {
    // Uses the same identity, static key and intro key as the published record, so a peer that
    // gets through an introducer still reaches this router. The stored record and m_RouterInfo are
    // left alone.
    auto ri = std::make_shared<i2p::data::LocalRouterInfo>();
    ri->SetRouterIdentity(m_Keys.GetPublic());
    ri->AddSSU2Address(m_StaticKeys->GetPublicKey(), m_IntroKey.data(), 0,
                       i2p::data::RouterInfo::eV4 | i2p::data::RouterInfo::eSSUTesting);
    for (const auto& in : intros) ri->AddSSU2Introducer(in, true);
    ri->SetProperty("netId", "2");
    ri->SetProperty("router.version", "0.9.62");
    ri->SetProperty("caps", "XU");
    ri->SignRecord(m_Keys);
    return std::make_shared<i2p::data::RouterInfo>(ri->GetBuffer(), ri->GetBufferLen());
  }

  // The routers this one knows (its network database).
  void Learn(const TestRouter& other) { Learn(other.Parsed()); }
  void Learn(std::shared_ptr<const i2p::data::RouterInfo> r) {
    std::lock_guard<std::mutex> l(m_Mutex);
    // A later record of the same router replaces the earlier one. The key is read safely because
    // std::move is only a cast; the pointer itself moves inside the assignment, after the key has
    // been computed.
    m_Known[r->GetIdentHash()] = std::move(r);
  }
  void Forget(const i2p::data::IdentHash& h) {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Known.erase(h);
  }
  // Records received from peers: kept (the default), refused, or kept only after the
  // current task of the server thread, as a database on its own thread would.
  enum class Records { Keep, Refuse, KeepLater };
  void SetReceivedRecords(Records r) { m_Records = r; }
  // Signatures the router makes: good, with a wrong byte, or 32 bytes short.
  enum class Signing { Good, Corrupt, Short };
  void SetSigning(Signing s) { m_Signing = s; }
  // Whether the own SSU2 address offers peer tests (the published record is not changed).
  void SetLocalPeerTesting(bool on) {
    auto a = (*m_RouterInfo->GetAddresses())[i2p::data::RouterInfo::eSSU2V4Idx];
    if (on)
      a->caps |= i2p::data::RouterInfo::eSSUTesting;
    else
      a->caps &= uint8_t(~i2p::data::RouterInfo::eSSUTesting);
  }

  // The router's status, error and testing flag for IPv4 (status 0 OK, 1 Firewalled, 2 Unknown).
  int Status() const { return m_Status.load(); }
  // Sets the status alone, whereas the server's setRouterStatus callback also ends a running test
  // by clearing the testing flag.
  void SetStatus(int s) { m_Status = s; }
  int Error() const { return m_Error.load(); }
  void SetError(int e) { m_Error = e; }
  bool Testing() const { return m_Testing.load(); }
  void SetTesting(bool t) { m_Testing = t; }
  std::vector<i2p::data::RouterInfo::Introducer> Introducers() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Introducers;
  }

  // Runs f on the server thread and waits for it.
  void OnServerThread(const std::function<void()>& f) {
    // The task holds references to f and this promise, which stay valid because the caller blocks
    // until it has run. Call it from another thread and with the server running: on the server
    // thread itself the wait would never end.
    std::promise<void> done;
    boost::asio::post(m_Server->GetService(), [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Dials the other router's SSU2 address.
  bool Dial(const TestRouter& to) {
    auto r = to.Parsed();
    // A true result does not mean connected: the call returns even while the server thread is held
    // up. Use WaitForReports to learn the outcome.
    return m_Server->CreateSession(r, r->GetSSU2V4Address(), false);
  }

  // Waits (bounded) until the router's sessions have reported that many connects and
  // disconnects; woken by each report.
  bool WaitForReports(size_t connected, size_t disconnected, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(m_Mutex);
    // Counts run from the router's creation, not from this call, so reports that came earlier
    // satisfy the wait at once and extra ones do no harm. On a time-out the result is false unless
    // the counts have been reached by then.
    return m_Changed.wait_for(l, limit, [&] {
      return m_Connected.size() >= connected && m_Disconnected.size() >= disconnected;
    });
  }

  size_t NumConnected() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Connected.size();
  }
  size_t NumDisconnected() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Disconnected.size();
  }
  std::shared_ptr<SSU2Session> Connected(size_t i) {
    std::lock_guard<std::mutex> l(m_Mutex);
    // The index follows the order of the connect reports, and a session keeps its place after it
    // disconnects. An index past the end gives null.
    return i < m_Connected.size() ? std::dynamic_pointer_cast<SSU2Session>(m_Connected[i]) : nullptr;
  }
  std::vector<std::shared_ptr<i2p::I2NPMessage>> Received() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Received;
  }

 private:
  i2p::transport::SSU2ServerEnvironment Environment(int version) {
    i2p::transport::SSU2ServerEnvironment env;
    // Builds a new object on each call, with the protocol version captured by value from the
    // options.
    env.localRouter = [this, version] {
      auto local = std::make_shared<i2p::transport::SSU2LocalRouter>();
      local->identHash = Ident();
      local->networkId = 2;
      local->version = version;
      local->staticKeys = m_StaticKeys;
      local->introKey = m_IntroKey;
      local->routerInfo = [this] { return m_Record; };
      return std::shared_ptr<const i2p::transport::SSU2LocalRouter>(local);
    };
    // Hands out the live addresses, so a change by SetLocalPeerTesting shows here while the signed
    // record stays the same.
    env.localAddresses = [this] { return m_RouterInfo->GetAddresses(); };
    // A record that parses as unreachable gives null and is not stored in any mode. Otherwise the
    // parsed record is returned even under Refuse or KeepLater, where findRouter does not yet see
    // it. Learn takes m_Mutex itself, so this callback must not hold it.
    env.addRouterInfo = [this](const uint8_t* buf, size_t len) -> std::shared_ptr<const i2p::data::RouterInfo> {
      auto r = std::make_shared<i2p::data::RouterInfo>(buf, len);
      if (r->IsUnreachable()) return nullptr;
      if (m_Records == Records::Keep)
        Learn(r);
      else if (m_Records == Records::KeepLater)
        boost::asio::post(m_Server->GetService(), [this, r] { Learn(r); });
      return r;
    };
    env.findRouter = [this](const i2p::data::IdentHash& h) -> std::shared_ptr<const i2p::data::RouterInfo> {
      std::lock_guard<std::mutex> l(m_Mutex);
      auto it = m_Known.find(h);
      return it != m_Known.end() ? it->second : nullptr;
    };
    env.sign = [this](const uint8_t* d, size_t n, uint8_t* sig) {
      // The full signature goes into a local buffer first because under Short the caller's buffer
      // may be 32 bytes smaller. With a 64-byte Ed25519 signature, Short copies 32 bytes, and
      // signatureLen has to report the same 32. Corrupt flips one bit and keeps the length, so
      // just the verification can fail.
      std::vector<uint8_t> full(m_Keys.GetSignatureLen());
      m_Keys.Sign(d, n, full.data());
      if (m_Signing == Signing::Corrupt) full[5] ^= 0x40;
      std::memcpy(sig, full.data(), m_Signing == Signing::Short ? full.size() - 32 : full.size());
    };
    env.signatureLen = [this] { return m_Keys.GetSignatureLen() - (m_Signing == Signing::Short ? 32 : 0); };
    env.acceptsTunnels = [] { return true; };
    // Only IPv4 has state here. IPv6 reads as status 2 and error 0, and the setters below ignore
    // it.
    env.routerStatus = [this](bool v4) { return v4 ? m_Status.load() : 2; };
    env.routerError = [this](bool v4) { return v4 ? m_Error.load() : 0; };
    env.setRouterStatus = [this](bool v4, int status) {
      if (!v4) return;
      m_Status = status;
      m_Testing = false;
    };
    env.setRouterError = [this](bool v4, int error) {
      if (v4) m_Error = error;
    };
    env.isTesting = [this](bool v4) { return v4 && m_Testing.load(); };
    env.setTesting = [this](bool v4, bool on) {
      if (!v4) return;
      m_Testing = on;
      // Starting a test clears the error of the last one; ending a test leaves the error in place
      // for the test code to read.
      if (on) m_Error = 0;
    };
    env.addIntroducer = [this](const i2p::data::RouterInfo::Introducer& in, bool v4) {
      std::lock_guard<std::mutex> l(m_Mutex);
      if (!v4) return false;
      // One entry per router hash: a second offer from the same introducer is refused, and a new
      // tag or expiry goes through updateIntroducer instead.
      for (const auto& e : m_Introducers)
        if (e.iH == in.iH) return false;
      m_Introducers.push_back(in);
      return true;
    };
    env.removeIntroducer = [this](const i2p::data::IdentHash& h, bool) {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Introducers.erase(std::remove_if(m_Introducers.begin(), m_Introducers.end(), [&](const auto& e) { return e.iH == h; }),
                          m_Introducers.end());
    };
    env.updateIntroducer = [this](const i2p::data::IdentHash& h, bool, uint32_t tag, uint32_t exp) {
      std::lock_guard<std::mutex> l(m_Mutex);
      for (auto& e : m_Introducers)
        if (e.iH == h) {
          e.iTag = tag;
          e.iExp = exp;
        }
    };
    env.randomIntroducer = [this](bool v4, const std::set<i2p::data::IdentHash>& excluded)
        -> std::shared_ptr<const i2p::data::RouterInfo> {
      std::lock_guard<std::mutex> l(m_Mutex);
      // Takes the first match in hash order, so the choice stays the same for the same set of
      // known routers. The router itself is skipped, as it may have learned its own record.
      for (const auto& [h, r] : m_Known)
        if (!excluded.count(h) && h != Ident() && r->IsSSU2Introducer(v4)) return r;
      return nullptr;
    };
    env.clearIntroducers = [this](bool) {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Introducers.clear();
    };
    env.peerConnected = [this](std::shared_ptr<i2p::transport::TransportSession> s) {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Connected.push_back(std::move(s));
      m_Changed.notify_all();
    };
    env.peerDisconnected = [this](std::shared_ptr<i2p::transport::TransportSession> s) {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Disconnected.push_back(std::move(s));
      m_Changed.notify_all();
    };
    // Peers are on loopback addresses, which would count as reserved, so nothing is reported as
    // reserved.
    env.isInReservedRange = [](const boost::asio::ip::address&) { return false; };
    env.isBanned = [](const boost::asio::ip::address&) { return false; };
    env.receivedMessage = [this](std::shared_ptr<i2p::I2NPMessage> msg) {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Received.push_back(std::move(msg));
    };
    return env;
  }

  i2p::data::PrivateKeys m_Keys;
  uint16_t m_Port;
  std::shared_ptr<i2p::crypto::X25519Keys> m_StaticKeys;
  std::array<uint8_t, 32> m_IntroKey{};
  std::shared_ptr<i2p::data::LocalRouterInfo> m_RouterInfo;
  std::vector<uint8_t> m_Record;
  std::unique_ptr<SSU2Server> m_Server;
  // Guards the session, message, known-router and introducer lists, which the callbacks write
  // while the test reads. It is not recursive, so code that holds it must not call Learn or
  // another locking accessor.
  std::mutex m_Mutex;
  // Notified for connects and disconnects but not for received messages; wait for those by polling
  // Received() with WaitUntil.
  std::condition_variable m_Changed;
  std::vector<std::shared_ptr<i2p::transport::TransportSession>> m_Connected, m_Disconnected;
  std::vector<std::shared_ptr<i2p::I2NPMessage>> m_Received;
  std::map<i2p::data::IdentHash, std::shared_ptr<const i2p::data::RouterInfo>> m_Known;
  std::vector<i2p::data::RouterInfo::Introducer> m_Introducers;
  // Atomic because the test may switch these modes while the server thread is reading them.
  std::atomic<Records> m_Records{Records::Keep};
  std::atomic<Signing> m_Signing{Signing::Good};
  std::atomic<int> m_Status{2}, m_Error{0};
  std::atomic<bool> m_Testing{false};
};

}  // namespace ssu2_server_test

#endif

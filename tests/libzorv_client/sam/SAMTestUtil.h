#ifndef ZORV_TESTS_CLIENT_SAM_TEST_UTIL_H
#define ZORV_TESTS_CLIENT_SAM_TEST_UTIL_H

// A SAM bridge in this process on a free loopback port, running on the loop of the streaming
// tests' pipe: the destinations its sessions make get stand-in tunnels on that pipe as soon
// as they exist, beside the two published destinations a and b of the pair. The client-
// services manager runs without its own bridge and without the address book's files. The
// applications are blocking socket clients in threads beside the loop.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../tunnels/EndToEndTestUtil.h"
#include "ClientContext.h"
#include "sam/SAMBridge.h"
#include "streaming/StreamingTestUtil.h"
#include "util/Config.h"

namespace samtest {

// One application connection: lines and bytes with a receive time-out.
class Client {
 public:
  explicit Client(uint16_t port, int timeoutMs = 10000) : m_Socket(e2etest::Socket::Connect(port, timeoutMs)) {}
  bool Valid() const { return m_Socket.Valid(); }
  bool Send(const std::string& text) { return m_Socket.Send(text); }
  // The next line with its line feed; empty when the peer closed or the time ran out first.
  std::string ReadLine() {
    char buf[4096];
    while (m_Pending.find('\n') == std::string::npos) {
      ssize_t n = ::recv(m_Socket.Fd(), buf, sizeof(buf), 0);
      if (n <= 0) {
        if (n == 0) m_Closed = true;
        return "";
      }
      m_Pending.append(buf, size_t(n));
    }
    const size_t lf = m_Pending.find('\n');
    std::string line = m_Pending.substr(0, lf + 1);
    m_Pending.erase(0, lf + 1);
    return line;
  }
  // Exactly n bytes (fewer when the peer closed or the time ran out).
  std::string Read(size_t n) {
    char buf[16384];
    while (m_Pending.size() < n) {
      ssize_t r = ::recv(m_Socket.Fd(), buf, sizeof(buf), 0);
      if (r <= 0) {
        if (r == 0) m_Closed = true;
        break;
      }
      m_Pending.append(buf, size_t(r));
    }
    std::string out = m_Pending.substr(0, n);
    m_Pending.erase(0, out.size());
    return out;
  }
  // Everything up to the peer's close; false when the time ran out first.
  bool ReadToEnd(std::string& out) {
    out = m_Pending;
    m_Pending.clear();
    const bool closed = m_Closed || m_Socket.ReadToEnd(out);
    m_Closed = m_Closed || closed;
    return closed;
  }
  // True when the bridge closed the connection (without sending anything more) in time.
  bool WaitClosed() {
    std::string rest;
    return ReadToEnd(rest) && rest.empty();
  }
  void SetTimeout(int ms) { m_Socket.SetTimeout(ms); }
  // The bridge closed the connection (seen by a read).
  bool Closed() const { return m_Closed; }
  std::string Hello(const std::string& params = "") { return Command("HELLO VERSION " + params); }
  std::string Command(const std::string& line) {
    if (!Send(line + "\n")) return "";
    return ReadLine();
  }
  void Close() { m_Socket.Close(); }
  int Fd() const { return m_Socket.Fd(); }

 private:
  e2etest::Socket m_Socket;
  std::string m_Pending;
  bool m_Closed = false;
};

// A value of a reply line ("KEY=value" up to the next space or the line feed).
inline std::string Value(const std::string& line, const std::string& key) {
  const size_t pos = line.find(" " + key + "=");
  if (pos == std::string::npos) return "";
  const size_t start = pos + key.size() + 2;
  const size_t end = line.find_first_of(" \n", start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The client services on the test network's pair, with every service of their own off (the
// tests start the bridge or channel they test).
inline void StartClientServices(streamtest::StreamPair& p) {
  i2p::config::BuildOptionTable();
  std::vector<std::string> args{"test", "--sam.enabled=false", "--addressbook.enabled=false",
                                "--httpproxy.enabled=false", "--socksproxy.enabled=false"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  i2p::config::ReadCommandLine(int(argv.size()), argv.data());
  i2p::config::CommitOptions();
  p.a->keepPackets = p.b->keepPackets = false;
  i2p::client::context.Start();
}

class BridgeFixture : public testing::Test {
 protected:
  void SetUp() override {
    StartClientServices(p);
    StartBridge(SingleThread());
  }
  // false: the bridge runs as with sam.singlethread=false, each session's destination on a
  // thread of its own.
  virtual bool SingleThread() const { return true; }
  void TearDown() override {
    StopBridge();
    // the destinations on the pipe's loop stop here, with the loop stopped
    p.net.io.stop();
    i2p::client::context.Stop();
    p.net.RunFor(std::chrono::milliseconds(20));
  }
  void StartBridge(bool singleThread) {
    bridge = std::make_shared<i2p::client::SAMBridge>(p.net.io, "127.0.0.1", 0, 0, singleThread);
    bridge->Start();
    port = bridge->GetTCPEndpoint().port();
  }
  void StopBridge() {
    if (!bridge) return;
    // Nothing reaches a destination on its own thread once it may have stopped: what is
    // posted to its stopped loop would be kept there with the destination.
    for (const auto& key : threadedInbound) p.net.inbound.erase(key);
    threadedInbound.clear();
    p.net.io.stop();
    bridge->Stop();
    p.net.RunFor(std::chrono::milliseconds(50));
    bridge.reset();
  }
  // Gives every destination the sessions made its tunnels. One on the pipe's loop is
  // attached as the pair's are; one on its own thread gets an outbound tunnel that hands each
  // message to the pipe on the pipe's loop, where the pipe and the floodfill are used.
  void AttachNew() {
    for (auto& [hash, d] : i2p::client::context.GetLocalDestinations()) {
      if (&d->GetService() != &p.net.io || attached.count(d.get())) continue;
      attached.insert(d.get());
      p.Attach(d);
    }
    if (!bridge || bridge->IsSingleThread()) return;
    for (const auto& session : bridge->GetSessions()) {
      auto d = session->GetLocalDestination();
      if (!d || &d->GetService() == &p.net.io || attached.count(d.get())) continue;
      attached.insert(d.get());
      AttachThreaded(d);
    }
  }
  void AttachThreaded(const std::shared_ptr<i2p::client::ClientDestination>& d) {
    auto* pipe = &p.pipe;
    d->GetTunnelPool()->OnTunnelCreated(std::make_shared<zorv_test::StandInOutbound>(
        [pipe, &io = p.net.io](const uint8_t* gw, uint32_t t, std::shared_ptr<i2p::I2NPMessage> m) {
          // a copy crosses: the message itself may hold things of the destination's loop
          auto copy = i2p::CopyI2NPMessage(m);
          if (!copy) return;
          boost::asio::post(io, [pipe, h = i2p::data::IdentHash(gw), t, copy]() { pipe->Send(h.data(), t, copy); });
        }));
    i2p::data::IdentHash gw;
    RAND_bytes(gw.data(), 32);
    const uint32_t id = p.net.nextTunnelID++;
    auto in = std::make_shared<zorv_test::StandInInbound>(gw, id);
    p.net.inbound[{gw.ToBase64(), id}] = d;
    threadedInbound.emplace_back(gw.ToBase64(), id);
    d->GetTunnelPool()->OnTunnelCreated(std::static_pointer_cast<i2p::tunnel::InboundTunnel>(in));
  }
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return p.net.RunUntil([&] {
      AttachNew();
      return pred();
    }, limit);
  }
  // Runs the application in a thread while the loop runs.
  void Drive(const std::function<void()>& app, std::chrono::seconds limit = std::chrono::seconds(60)) {
    e2etest::AsyncTask t(app);
    EXPECT_TRUE(RunUntil([&] { return t.Done(); }, limit));
    t.Join();
  }
  // A session of the style on its own control connection, ready; its keys.
  std::string CreateSession(Client& c, const std::string& id, const std::string& style,
                            const std::string& extra = "") {
    if (c.Hello() != "HELLO REPLY RESULT=OK VERSION=3.3\n") return "";
    const std::string reply =
        c.Command("SESSION CREATE STYLE=" + style + " ID=" + id + " DESTINATION=TRANSIENT" + extra);
    if (reply.rfind("SESSION STATUS RESULT=OK DESTINATION=", 0) != 0) return "";
    return Value(reply, "DESTINATION");
  }
  static std::string PublicOf(const std::string& privateKeys) {
    i2p::data::PrivateKeys k;
    if (!k.FromBase64(privateKeys)) return "";
    return k.GetPublic()->ToBase64();
  }

  streamtest::StreamPair p;
  std::shared_ptr<i2p::client::SAMBridge> bridge;
  uint16_t port = 0;
  std::set<const void*> attached;
  std::vector<std::pair<std::string, uint32_t>> threadedInbound;  // keys of p.net.inbound
};

}  // namespace samtest

#endif

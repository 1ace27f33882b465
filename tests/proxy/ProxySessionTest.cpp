// The proxy end to end on loopback: a broker handing out a real WebRTC client's offer, the
// proxy's answer, the client's data channel relayed to a WSS relay; client slots, the
// data-channel time-out, refused relays, and the NAT type measurement against a probe server.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <boost/json.hpp>
#include <thread>

#include "ProxyTestSupport.h"
#include "common/Util.h"
#include "lib/GlimmetProxy.h"
#include "lib/RelayConnection.h"

using namespace std::chrono_literals;
using namespace glimmet;
using namespace glimmet::test;

namespace {

// Counts the proxy's events by their text.
class EventRecorder : public event::GlimmetEventReceiver {
 public:
  void OnNewGlimmetEvent(const event::GlimmetEvent& e) override {
    std::lock_guard<std::mutex> lk(m);
    texts.push_back(e.String());
    if (auto* over = dynamic_cast<const event::EventOnProxyConnectionOver*>(&e)) countries.push_back(over->Country);
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lk(m);
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
  }
  std::vector<std::string> Countries() {
    std::lock_guard<std::mutex> lk(m);
    return countries;
  }

 private:
  std::mutex m;
  std::vector<std::string> texts;
  std::vector<std::string> countries;
};

// The broker, client, probe server and relay of proxy_peers.py, with the test CA.
class Peers {
 public:
  explicit Peers(std::vector<std::string> extra) : ca(dir), env("SSL_CERT_FILE", ca.CertFile()) {
    ca.IssueServer("server", "DNS:localhost,IP:127.0.0.1");
    std::vector<std::string> argv = {"/usr/bin/python3", SourceDir() + "/proxy_peers.py", "--cert",
                                     dir.File("server.pem"), "--key", dir.File("server.key"), "--out",
                                     dir.File("out.jsonl")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    helper = std::make_unique<HelperProcess>(argv, 60s);
    auto ready = WaitFor("ready", 5s);
    if (!ready) throw std::runtime_error("no ready record");
    relayPort = static_cast<int>(ready->at("relay").as_int64());
  }

  std::vector<boost::json::object> Records() {
    std::vector<boost::json::object> out;
    std::istringstream in(ReadFile(dir.File("out.jsonl")));
    std::string line;
    while (std::getline(in, line)) {
      boost::system::error_code ec;
      auto v = boost::json::parse(line, ec);
      if (!ec && v.is_object()) out.push_back(v.as_object());
    }
    return out;
  }
  std::vector<boost::json::object> Records(const std::string& event) {
    std::vector<boost::json::object> out;
    for (auto& r : Records())
      if (r.at("event").as_string() == event) out.push_back(r);
    return out;
  }
  std::optional<boost::json::object> WaitFor(const std::string& event, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto r = Records(event);
      if (!r.empty()) return r.front();
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  std::string BrokerURL() const { return "https://localhost:" + std::to_string(helper->Port()) + "/"; }
  std::string ProbeURL() const { return "https://localhost:" + std::to_string(helper->Port()) + "/probe"; }
  std::string RelayURL() const { return "wss://localhost:" + std::to_string(relayPort) + "/relay"; }

  TempDir dir;
  TestCA ca;
  ScopedEnv env;
  std::unique_ptr<HelperProcess> helper;
  int relayPort = 0;
};

// A proxy with loopback settings and scaled waits, run on a thread of its own.
class RunningProxy {
 public:
  RunningProxy(Peers& peers, uint64_t capacity, std::function<void(GlimmetProxy&)> adjust = {})
      : proxy(std::make_shared<GlimmetProxy>()), events(std::make_shared<EventRecorder>()) {
    proxy->Capacity = capacity;
    proxy->BrokerURL = peers.BrokerURL();
    proxy->NATProbeURL = peers.ProbeURL();
    proxy->RelayURL = peers.RelayURL();
    proxy->STUNURL = "stun:127.0.0.1:9";
    proxy->KeepLocalAddresses = true;
    proxy->AllowProxyingToPrivateAddresses = true;
    proxy->RelayDomainNamePattern = "localhost$";
    proxy->PollInterval = 200ms;
    proxy->MinPollInterval = 100ms;
    proxy->timings.probeDataChannel = 5s;
    proxy->timings.dataChannel = 5s;
    proxy->EventDispatcher = event::NewGlimmetEventDispatcher();
    proxy->EventDispatcher->AddGlimmetEventListener(events);
    if (adjust) adjust(*proxy);
    thread = std::thread([this] { result = proxy->Start(); });
  }
  ~RunningProxy() { StopAndJoin(); }
  // Stops the proxy; false when Start did not return in time.
  bool StopAndJoin(std::chrono::seconds bound = 30s) {
    if (!thread.joinable()) return true;
    proxy->Stop();
    auto end = std::chrono::steady_clock::now() + bound;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread waiter([this, done] {
      thread.join();
      *done = true;
    });
    while (!*done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    if (!*done) {
      waiter.detach();
      return false;
    }
    waiter.join();
    return true;
  }
  // Waits until the slots count no client.
  bool WaitForNoClients(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto t = proxy->Tokens();
      if (t && t->count() == 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::shared_ptr<GlimmetProxy> proxy;
  std::shared_ptr<EventRecorder> events;
  std::thread thread;
  Error result;
};

bool WaitUntil(const std::function<bool()>& f, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

}  // namespace

// 5 MB each way.
constexpr int64_t kSize = 5 * 1024 * 1024;

TEST(ProxySessionTest, FiveMegabytesEachWayArriveIntact) {
  LogCapture logs;
  Peers peers({"--size", std::to_string(kSize)});
  RunningProxy running(peers, 1);

  auto client = peers.WaitFor("client", 150s);
  auto relay = peers.WaitFor("relay", 30s);
  ASSERT_TRUE(client) << "the client's transfer did not finish: " << ReadFile(peers.dir.File("out.jsonl"));
  ASSERT_TRUE(relay) << "the relay's transfer did not finish";
  const int64_t size = kSize;
  // client -> proxy -> relay
  EXPECT_EQ(relay->at("received").as_int64(), size);
  EXPECT_EQ(relay->at("received_sha"), client->at("sent_sha"));
  // relay -> proxy -> client
  EXPECT_EQ(client->at("received").as_int64(), size);
  EXPECT_EQ(client->at("received_sha"), relay->at("sent_sha"));
  // The relay learns the client's address when the client's offer has one that is neither
  // loopback nor private; otherwise it learns none.
  std::string path(relay->at("path").as_string());
  EXPECT_EQ(path.rfind("/relay", 0), 0u) << path;
  std::optional<std::string> remote;
  auto ready = peers.Records("ready");
  ASSERT_FALSE(ready.empty());
  for (auto& a : ready.front().at("client_addresses").as_array()) {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(std::string(a.as_string()), ec);
    if (!ec && isRemoteAddress(ip) && !util::IsLocal(ip)) {
      remote = ip.to_string();
      break;
    }
  }
  // Run inside a network namespace made for it, the test is told which kind of address the
  // client has there.
  if (const char* expected = std::getenv("GLIMMET_TEST_CLIENT_ADDRESS")) {
    EXPECT_EQ(remote.has_value(), std::string(expected) == "remote") << expected;
  }
  if (remote) {
    EXPECT_NE(path.find("client_ip=" + *remote), std::string::npos) << path;
  } else {
    EXPECT_EQ(path.find("client_ip"), std::string::npos) << path;
  }

  auto polls = peers.Records("poll");
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls.front().at("nat"), "open");
  EXPECT_EQ(polls.front().at("pattern"), "localhost$");
  EXPECT_EQ(running.events->Count("Proxy starting"), 1);
  EXPECT_EQ(running.events->Count("NAT type: open"), 1);
  EXPECT_EQ(running.events->Count("client connected"), 1);
  EXPECT_TRUE(logs.Has("Connection successful"));
  // The offer and the answer were logged, without their ICE passwords.
  EXPECT_TRUE(logs.Has("Received offer from broker"));
  EXPECT_TRUE(logs.Has("a=ice-pwd:[redacted]"));
  for (const auto& line : logs.Lines())
    for (size_t at = line.find("ice-pwd:"); at != std::string::npos; at = line.find("ice-pwd:", at + 1))
      EXPECT_EQ(line.compare(at, 18, "ice-pwd:[redacted]"), 0) << line;

  EXPECT_TRUE(running.StopAndJoin()) << "Start did not return after Stop";
  EXPECT_FALSE(running.result) << running.result.Text();
  // Start returns only when the session is over: its data channel's close callback has run
  // (it reports the connection's end) and nothing of it runs on the WebRTC stack's threads.
  EXPECT_EQ(running.events->Count("Proxy connection closed"), 1);
  EXPECT_EQ(running.proxy->LiveSessions(), 0);
}

// With one slot, no second poll is made while the first client is relayed; the poll after
// the client has gone comes as soon as its slot is free.
TEST(ProxySessionTest, CapacityOneHoldsPollsWhileAClientIsServed) {
  Peers peers({"--size", std::to_string(2 * 1024 * 1024), "--close-after", "--clients", "1"});
  RunningProxy running(peers, 1);
  ASSERT_TRUE(peers.WaitFor("client", 120s));
  // Everything that happened before the client finished: one poll only, although the poll
  // period (200 ms) passed many times during the transfer.
  auto records = peers.Records();
  int pollsBeforeDone = 0;
  for (auto& r : records) {
    if (r.at("event") == "client") break;
    if (r.at("event") == "poll") ++pollsBeforeDone;
  }
  EXPECT_EQ(pollsBeforeDone, 1);
  // The client closes its peer connection: the slot comes back and polling resumes.
  EXPECT_TRUE(WaitUntil([&] { return peers.Records("poll").size() >= 2; }, 20s));
  EXPECT_TRUE(WaitUntil([&] { return running.events->Count("Proxy connection closed") == 1; }, 10s));
  EXPECT_EQ(running.events->Countries(), std::vector<std::string>{"??"});
  EXPECT_TRUE(running.StopAndJoin());
}

TEST(ProxySessionTest, ClientThatNeverOpensFreesItsSlotAfterTheTimeOut) {
  LogCapture logs;
  Peers peers({"--no-open", "--clients", "1"});
  RunningProxy running(peers, 1, [](GlimmetProxy& p) { p.timings.dataChannel = 2s; });
  ASSERT_TRUE(peers.WaitFor("answer", 30s));
  EXPECT_TRUE(logs.WaitFor("Timed out waiting for client to open data channel.", 10s));
  EXPECT_TRUE(WaitUntil([&] { return running.events->Count("Failed to connect to the client") == 1; }, 5s));
  EXPECT_TRUE(running.WaitForNoClients(5s));
  // The freed slot lets the poll loop go on.
  EXPECT_TRUE(WaitUntil([&] { return peers.Records("poll").size() >= 2; }, 10s));
  EXPECT_TRUE(running.StopAndJoin());
}

TEST(ProxySessionTest, RelayRefusedByThePatternIsABadOffer) {
  LogCapture logs;
  Peers peers({"--clients", "1", "--relay-url", "wss://relay.elsewhere.test/"});
  RunningProxy running(peers, 1);
  EXPECT_TRUE(logs.WaitFor("bad offer from broker: ", 30s));
  EXPECT_TRUE(running.WaitForNoClients(5s));
  EXPECT_TRUE(peers.Records("answer").empty()) << "no answer goes out for a refused relay";
  EXPECT_TRUE(running.StopAndJoin());
}

// The measurement against a probe server whose levels open as the table says.
TEST(ProxySessionTest, NatTypeOutcomes) {
  struct Case {
    std::string probe;
    std::string natType;
    size_t exchanges;
    bool fails;
  } cases[] = {
      {"open", "open", 1, false},
      {"moderate", "moderate", 2, false},
      {"strict", "strict", 2, false},
      {"fail", "unknown", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe);
    Peers peers({"--probe", c.probe, "--clients", "0"});
    auto proxy = std::make_shared<GlimmetProxy>();
    proxy->KeepLocalAddresses = true;
    proxy->timings.probeDataChannel = 3s;
    webrtc::RtcConfiguration config;
    config.iceServers.push_back(webrtc::ICEServer{{"stun:127.0.0.1:9"}});
    Error err = proxy->checkNATType(peers.ProbeURL(), config);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Text();
    if (c.fails) {
      EXPECT_NE(err.Text().find("Error polling probe: "), std::string::npos) << err.Text();
    }
    EXPECT_EQ(proxy->getCurrentNATType(), c.natType);
    auto probes = peers.Records("probe");
    ASSERT_EQ(probes.size(), c.exchanges);
    EXPECT_EQ(probes[0].at("level"), "strict");
    EXPECT_EQ(probes[0].at("status"), "client match");
    if (c.exchanges > 1) {
      EXPECT_EQ(probes[1].at("level"), "moderate");
    }
  }
}

TEST(ProxySessionTest, ProbeURLLevel) {
  struct Case {
    std::string in, level, out;
  } cases[] = {
      {"https://h:8443/probe", "strict", "https://h:8443/probe?InCoSim=strict"},
      {"https://h/probe?z=1&InCoSim=open&a=2", "moderate", "https://h/probe?InCoSim=moderate&a=2&z=1"},
  };
  for (const auto& c : cases) {
    auto r = probeURLWithInteractiveConnectivity(c.in, c.level);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value, c.out);
  }
}

// The reachability test fails while the relay refuses connections, and nothing is polled; a
// later test (after the scaled back-off) passes and polling begins.
TEST(ProxySessionTest, PollsBeginWhenTheRelayBecomesReachable) {
  LogCapture logs;
  // Longer than the NAT measurement at start-up, so that the first tests fail.
  Peers peers({"--clients", "0", "--relay-delay", "8"});
  RunningProxy running(peers, 1, [](GlimmetProxy& p) {
    p.timings.reachabilityMin = 300ms;
    p.timings.reachabilityMax = 86400ms;
  });
  ASSERT_TRUE(logs.WaitFor("Connection to bridge at wss://localhost:", 30s));
  EXPECT_TRUE(peers.Records("poll").empty()) << "polled while the relay was unreachable";
  EXPECT_FALSE(running.proxy->RelayReachable());
  ASSERT_TRUE(peers.WaitFor("relay-listening", 15s));
  EXPECT_TRUE(peers.WaitFor("poll", 20s)) << "no poll after the relay became reachable";
  EXPECT_TRUE(running.proxy->RelayReachable());
  // Polls made after reachability came: each carries the measured NAT type.
  EXPECT_EQ(peers.Records("poll").front().at("nat"), "open");
  EXPECT_TRUE(running.StopAndJoin());
}

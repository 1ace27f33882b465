// The transports' start-up against a fake router context: which addresses InitTransports
// publishes, the Yggdrasil warnings, the servers and proxies Start sets up, the SSU2 MTU it
// hands on, and the peer tests of start-up, of going online and of the clean-up.

#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/NTCP2Server.h"
#include "transport/TransportsTestUtil.h"
#include "util/Config.h"
#include "util/LogCapture.h"
#include "util/NetIface.h"

namespace {

using i2p::transport::Transports;
using zorv_test::FakeSSU2Server;
using IdentHash = i2p::data::IdentHash;
using RI = i2p::data::RouterInfo;

// The options as a configuration file would give them ("--key=value" becomes "key = value"),
// so that switches such as ipv4 can be turned off too.
void Options(const std::vector<std::string>& args) {
  i2p::config::BuildOptionTable();
  char name[] = "test";
  char* argv[] = {name};
  i2p::config::ReadCommandLine(1, argv);
  const std::string path = testing::TempDir() + "/transports-startup-" + std::to_string(getpid()) + ".conf";
  {
    std::ofstream conf(path);
    for (const auto& a : args) {
      const auto eq = a.find('=');
      conf << a.substr(2, eq - 2) << " = " << a.substr(eq + 1) << "\n";
    }
  }
  i2p::config::ReadConfigFile(path);
  i2p::config::CommitOptions();
  std::remove(path.c_str());
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

// Records every change as one line of text ("SetMTU 1280 v4"), and answers the status and
// testing questions from its fields.
class FakeRouterContext : public i2p::transport::TransportsRouterContext {
 public:
  void UpdatePort(int port) override { Note("UpdatePort " + std::to_string(port)); }
  void SetSupportsV4(bool on) override { Note(std::string("SetSupportsV4 ") + (on ? "1" : "0")); }
  void SetSupportsV6(bool on) override { Note(std::string("SetSupportsV6 ") + (on ? "1" : "0")); }
  void SetSupportsMesh(bool on, const boost::asio::ip::address_v6&) override {
    Note(std::string("SetSupportsMesh ") + (on ? "1" : "0"));
  }
  void PublishNTCP2Address(int port, bool publish, bool v4, bool v6, bool ygg, int version) override {
    Note("PublishNTCP2Address port=" + std::to_string(port) + " published=" + std::to_string(publish) +
         " v4=" + std::to_string(v4) + " v6=" + std::to_string(v6) + " mesh=" + std::to_string(ygg) +
         " version=" + std::to_string(version));
  }
  void UpdateNTCP2AddressHost(const boost::asio::ip::address& host) override {
    Note("UpdateNTCP2AddressHost " + host.to_string());
  }
  void PublishSSU2Address(int port, bool publish, bool v4, bool v6, int version) override {
    Note("PublishSSU2Address port=" + std::to_string(port) + " published=" + std::to_string(publish) +
         " v4=" + std::to_string(v4) + " v6=" + std::to_string(v6) + " version=" + std::to_string(version));
  }
  void SetMTU(int mtu, bool v4) override { Note("SetMTU " + std::to_string(mtu) + (v4 ? " v4" : " v6")); }
  i2p::RouterStatus GetStatus() const override { return status; }
  i2p::RouterStatus GetStatusV6() const override { return statusV6; }
  void ChangeNetworkStatusV4(i2p::RouterStatus s) override { status = s; }
  void ChangeNetworkStatusV6(i2p::RouterStatus s) override { statusV6 = s; }
  void SetError(i2p::RouterError e) override { Note("SetError " + std::to_string(int(e))); }
  bool GetTesting() const override { return testing; }
  bool GetTestingV6() const override { return testingV6; }
  void SetTesting(bool t) override { testing = t; }
  void SetTestingV6(bool t) override { testingV6 = t; }
  uint8_t GetSupportedTransports() const override { return supported; }
  IdentHash GetIdentHash() const override { return own; }

  void Reset() {
    std::lock_guard<std::mutex> l(mutex);
    calls.clear();
    status = statusV6 = i2p::eRouterStatusUnknown;
    testing = testingV6 = false;
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(mutex);
    return calls;
  }
  std::vector<std::string> CallsStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& c : Calls())
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }

  std::atomic<i2p::RouterStatus> status{i2p::eRouterStatusUnknown}, statusV6{i2p::eRouterStatusUnknown};
  std::atomic<bool> testing{false}, testingV6{false};
  uint8_t supported = RI::eNTCP2V4 | RI::eSSU2V4 | RI::eNTCP2V6 | RI::eSSU2V6;
  IdentHash own;

 private:
  void Note(std::string s) {
    std::lock_guard<std::mutex> l(mutex);
    calls.push_back(std::move(s));
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

class TransportsStartupTest : public testing::Test {
 protected:
  void SetUp() override { m_Context.own.data()[0] = 0xEE; }
  void TearDown() override {
    if (m_Transports) m_Transports->Stop();
    Options({});
  }

  // A manager whose router context, SSU2 server and peer-test routers are the test's.
  Transports& NewTransports() {
    m_Transports = std::make_unique<Transports>();
    auto env = m_World.Environment();
    env.context = &m_Context;
    env.createSSU2Server = [this](boost::asio::io_context& service) {
      auto s = std::make_unique<FakeSSU2Server>(service);
      s->proxyResult = m_SSU2ProxyResult;
      m_SSU2 = s.get();
      return s;
    };
    env.randomPeerTestRouter = [this](bool v4, const std::set<IdentHash>& excluded) -> std::shared_ptr<const RI> {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_ExcludedSizes.push_back(excluded.size());
      auto& list = v4 ? m_TestRoutersV4 : m_TestRoutersV6;
      for (auto& r : list)
        if (!excluded.count(r->GetIdentHash())) return r;
      return nullptr;
    };
    m_Transports->SetEnvironment(env);
    return *m_Transports;
  }

  std::vector<std::shared_ptr<const RI>> NewRouters(int n) {
    std::vector<std::shared_ptr<const RI>> v;
    for (int i = 0; i < n; i++) v.push_back(std::make_shared<zorv_test::TestRouterInfo>(zorv_test::NewRouterIdentity()));
    return v;
  }

  zorv_test::FakeRouterWorld m_World;
  FakeRouterContext m_Context;
  std::unique_ptr<Transports> m_Transports;
  FakeSSU2Server* m_SSU2 = nullptr;
  bool m_SSU2ProxyResult = true;
  std::mutex m_Mutex;
  std::vector<std::shared_ptr<const RI>> m_TestRoutersV4, m_TestRoutersV6;
  std::vector<size_t> m_ExcludedSizes;
};

TEST_F(TransportsStartupTest, StartClampsTheSSU2MTU) {
  struct Case {
    std::vector<std::string> args;
    bool ssu2;
    std::vector<std::string> mtu;
  };
  const Case cases[] = {
      {{"--ssu2.mtu4=1000"}, true, {"SetMTU 1280 v4"}},
      {{"--ssu2.mtu4=1600"}, true, {"SetMTU 1500 v4"}},
      {{"--ssu2.mtu4=1400"}, true, {"SetMTU 1400 v4"}},
      {{"--ssu2.mtu4=0"}, true, {}},
      {{"--ssu2.mtu4=1000"}, false, {}},
      {{"--ipv6=true", "--ssu2.mtu4=1000", "--ssu2.mtu6=1600"}, true, {"SetMTU 1280 v4", "SetMTU 1500 v6"}},
      {{"--ipv4=false", "--ipv6=true", "--ssu2.mtu4=1000", "--ssu2.mtu6=1000"}, true, {"SetMTU 1280 v6"}},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back("--address4=127.0.0.1");
    Options(args);
    auto& t = NewTransports();
    m_Context.status = i2p::eRouterStatusUnknown;
    t.Start(true, c.ssu2);
    EXPECT_EQ(t.HasSSU2Server(), c.ssu2);
    EXPECT_EQ(m_Context.CallsStartingWith("SetMTU"), c.mtu) << args.front();
    t.Stop();
    m_Context.Reset();
  }
}

TEST_F(TransportsStartupTest, StartSetsUpTheProxiesItCanUse) {
  constexpr auto kUnknown = i2p::eRouterStatusUnknown, kProxy = i2p::eRouterStatusProxy;
  struct Case {
    std::vector<std::string> args;
    bool ssu2ProxyAccepted;
    bool ntcp2Server;
    std::vector<std::string> ssu2Proxies;  // what the SSU2 server was given
    i2p::RouterStatus v4, v6;
    const char* logged;  // a critical line, or null
  };
  const Case cases[] = {
      {{"--ntcp2.proxy=socks://127.0.0.1:1080"}, true, true, {}, kProxy, kUnknown, nullptr},
      {{"--ntcp2.proxy=http://user:secret@127.0.0.1:3128", "--ipv6=true"}, true, true, {}, kProxy, kProxy, nullptr},
      {{"--ntcp2.proxy=ftp://user:secret@127.0.0.1:21"}, true, false, {}, kUnknown, kUnknown,
       "Transports: Unsupported NTCP2 proxy URL ftp://***@127.0.0.1:21"},
      {{"--ntcp2.proxy=socks://user:secret@[::1:1080"}, true, false, {}, kUnknown, kUnknown,
       "Transports: Invalid NTCP2 proxy URL socks://***@[::1:1080"},
      {{"--ssu2.proxy=socks://127.0.0.1:1080", "--ipv6=true"}, true, true, {"127.0.0.1:1080"}, kProxy, kProxy,
       nullptr},
      {{"--ssu2.proxy=http://127.0.0.1:3128"}, true, true, {}, kUnknown, kUnknown,
       "Transports: Invalid SSU2 proxy URL http://127.0.0.1:3128"},
      {{"--ssu2.proxy=socks://user:secret@127.0.0.1:1080"}, false, true, {"127.0.0.1:1080"}, kUnknown, kUnknown,
       "Transports: Can't set SSU2 proxy socks://***@127.0.0.1:1080"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back("--address4=127.0.0.1");
    Options(args);
    m_SSU2ProxyResult = c.ssu2ProxyAccepted;
    auto& t = NewTransports();
    LogCapture log;
    t.Start(true, true);
    EXPECT_EQ(t.HasNTCP2Server(), c.ntcp2Server) << args.front();
    if (t.HasNTCP2Server()) {  // the server dials through the proxy it was given
      const bool ntcp2Proxy = args.front().rfind("--ntcp2.proxy=", 0) == 0;
      EXPECT_EQ(t.GetNTCP2Server()->HasProxy(), ntcp2Proxy) << args.front();
      auto ep = t.GetNTCP2Server()->GetProxyEndpoint();
      EXPECT_EQ(bool(ep), ntcp2Proxy) << args.front();
      if (ep) {
        EXPECT_EQ(ep->address().to_string(), "127.0.0.1");
        EXPECT_TRUE(args.front().size() > 5 && args.front().substr(args.front().size() - 5) ==
                                                   ":" + std::to_string(ep->port()))
            << args.front();
      }
    }
    ASSERT_TRUE(m_SSU2);
    {
      std::lock_guard<std::mutex> l(m_SSU2->mutex);
      EXPECT_EQ(m_SSU2->proxies, c.ssu2Proxies) << args.front();
      EXPECT_EQ(m_SSU2->localAddresses, std::vector<std::string>{"127.0.0.1"}) << args.front();
    }
    EXPECT_TRUE(m_SSU2->started);
    EXPECT_EQ(m_Context.status, c.v4) << args.front();
    EXPECT_EQ(m_Context.statusV6, c.v6) << args.front();
    t.Stop();
    const auto text = log.Text();
    if (c.logged) {
      EXPECT_NE(text.find(c.logged), std::string::npos) << args.front() << "\n" << text;
    }
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    // through a proxy the router does not test its own reachability
    if (c.v4 == kProxy) {
      EXPECT_EQ(text.find("Transports: Started peer test"), std::string::npos) << text;
    }
    m_Context.Reset();
  }
}

TEST_F(TransportsStartupTest, InitTransportsPublishesWhatTheOptionsSay) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> calls;  // everything but the SetSupports lines
    i2p::RouterStatus status;
  };
  const Case cases[] = {
      {{"--port=12345"},
       {"UpdatePort 12345", "PublishNTCP2Address port=12345 published=1 v4=1 v6=0 mesh=0 version=4",
        "PublishSSU2Address port=12345 published=1 v4=1 v6=0 version=4"},
       i2p::eRouterStatusUnknown},
      {{"--ntcp2.port=2000", "--ssu2.port=3000", "--ntcp2.version=2", "--ssu2.version=3"},
       {"PublishNTCP2Address port=2000 published=1 v4=1 v6=0 mesh=0 version=2",
        "PublishSSU2Address port=3000 published=1 v4=1 v6=0 version=3"},
       i2p::eRouterStatusUnknown},
      {{"--stan=true", "--port=12345"},
       {"UpdatePort 12345", "PublishNTCP2Address port=12345 published=0 v4=1 v6=0 mesh=0 version=4",
        "PublishSSU2Address port=12345 published=0 v4=1 v6=0 version=4"},
       i2p::eRouterStatusStan},
      {{"--ntcp2.proxy=socks://127.0.0.1:1080", "--ntcp2.port=2000", "--ssu2.enabled=false"},
       {"PublishNTCP2Address port=0 published=0 v4=1 v6=0 mesh=0 version=4"},
       i2p::eRouterStatusUnknown},
      {{"--ipv4=false", "--ntcp2.enabled=false"}, {}, i2p::eRouterStatusUnknown},
      {{"--ipv4=false", "--ntcp2.enabled=false", "--ssu2.enabled=true"},
       {"PublishSSU2Address port=0 published=1 v4=0 v6=0 version=4"},
       i2p::eRouterStatusUnknown},
  };
  for (const auto& c : cases) {
    Options(c.args);
    FakeRouterContext ctx;
    i2p::transport::InitTransports(ctx);
    std::vector<std::string> calls;
    for (auto& call : ctx.Calls())
      if (call.rfind("SetSupports", 0) != 0) calls.push_back(call);
    EXPECT_EQ(calls, c.calls) << c.args.front() << "\n" << Join(ctx.Calls());
    EXPECT_EQ(ctx.status, c.status) << c.args.front();
  }
}

TEST_F(TransportsStartupTest, YggdrasilWithoutAUsableAddressIsSwitchedOff) {
  if (!i2p::util::GetYggdrasilInterfaceAddress().is_unspecified())
    GTEST_SKIP() << "this machine runs Yggdrasil";
  struct Case {
    std::vector<std::string> args;
    const char* warning;
  };
  const Case cases[] = {
      {{"--meshnets.yggdrasil=true", "--meshnets.yggaddress=200::1"}, "Transports: Can't find Yggdrasil address 200::1"},
      {{"--meshnets.yggdrasil=true", "--meshnets.yggaddress=not-an-address"},
       "Transports: Can't find Yggdrasil address not-an-address"},
      {{"--meshnets.yggdrasil=true", "--meshnets.yggaddress=fd00::1"}, "Transports: Can't find Yggdrasil address fd00::1"},
      {{"--meshnets.yggdrasil=true"}, "Transports: Yggdrasil is not running. Disabled"},
  };
  for (const auto& c : cases) {
    Options(c.args);
    FakeRouterContext ctx;
    LogCapture log;
    i2p::transport::InitTransports(ctx);
    const auto lines = log.StopAndRead();
    EXPECT_EQ(LogCapture::Count(lines, c.warning), 1u) << c.args.back();
    EXPECT_EQ(ctx.CallsStartingWith("SetSupportsMesh"), std::vector<std::string>{"SetSupportsMesh 0"});
    for (auto& call : ctx.CallsStartingWith("PublishNTCP2Address"))
      EXPECT_NE(call.find("mesh=0"), std::string::npos) << call;
  }
}

TEST_F(TransportsStartupTest, IPv6WithoutAPublicAddressIsSwitchedOffUnlessProxied) {
  if (!i2p::util::GetPublicIPv6InterfaceAddress().is_unspecified())
    GTEST_SKIP() << "this machine has a public IPv6 address";
  struct Case {
    std::vector<std::string> args;
    bool warned;
    const char* supportsV6;
  };
  const Case cases[] = {
      {{"--ipv6=true"}, true, "SetSupportsV6 0"},
      {{"--ipv6=true", "--ntcp2.proxy=socks://127.0.0.1:1080"}, false, "SetSupportsV6 1"},
      {{"--ipv6=true", "--ssu2.proxy=socks://127.0.0.1:1080"}, false, "SetSupportsV6 1"},
  };
  for (const auto& c : cases) {
    Options(c.args);
    FakeRouterContext ctx;
    LogCapture log;
    i2p::transport::InitTransports(ctx);
    EXPECT_EQ(log.Count("Transports: Clearnet ipv6 not found. Disabled"), c.warned ? 1 : 0) << c.args.back();
    EXPECT_EQ(ctx.CallsStartingWith("SetSupportsV6"), std::vector<std::string>{c.supportsV6}) << c.args.back();
  }
}

TEST_F(TransportsStartupTest, PeerTestStartsOneAtOnceAndSchedulesTheRest) {
  Options({});
  auto& t = NewTransports();
  auto ssu2 = std::make_unique<FakeSSU2Server>(t.GetService());
  auto* fake = ssu2.get();
  t.SetServers(nullptr, std::move(ssu2));
  m_TestRoutersV4 = NewRouters(5);
  m_Context.supported = RI::eSSU2V4;

  t.PeerTest(true, true);
  {
    std::lock_guard<std::mutex> l(fake->mutex);
    ASSERT_EQ(fake->peerTests.size(), 1u);  // the first at once, the rest wait for the flag
    EXPECT_EQ(fake->peerTests[0], std::make_pair(m_TestRoutersV4[0]->GetIdentHash(), true));
  }
  EXPECT_TRUE(m_Context.testing);
  EXPECT_FALSE(m_Context.testingV6);  // IPv6 is not supported
  EXPECT_EQ(m_ExcludedSizes, (std::vector<size_t>{1, 2, 3, 4, 5}));
  // The four others start 20 to 49 ms after each other, in the order they were found: the
  // loop (never started, so without a work guard) runs until their timers have fired.
  const auto before = std::chrono::steady_clock::now();
  t.GetService().restart();
  t.GetService().run();
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(4 * 20));
  std::lock_guard<std::mutex> l(fake->mutex);
  ASSERT_EQ(fake->peerTests.size(), 5u);
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(fake->peerTests[i].first, m_TestRoutersV4[i]->GetIdentHash());
}

TEST_F(TransportsStartupTest, PeerTestIsSkippedWhereItCannotTellAnything) {
  struct Case {
    const char* name;
    i2p::RouterStatus status;
    bool restricted, ssu2ThroughProxy, routers;
    size_t tests;
    const char* warning;
  };
  const Case cases[] = {
      {"routers found", i2p::eRouterStatusUnknown, false, false, true, 2, nullptr},
      {"no routers", i2p::eRouterStatusUnknown, false, false, false, 0, "Transports: Can't find routers for peer test IPv4"},
      {"through a proxy", i2p::eRouterStatusProxy, false, false, true, 0, nullptr},
      {"in Stan mode", i2p::eRouterStatusStan, false, false, true, 0, nullptr},
      {"restricted routes", i2p::eRouterStatusUnknown, true, false, true, 0, nullptr},
      {"SSU2 through its proxy", i2p::eRouterStatusUnknown, false, true, true, 0, nullptr},
  };
  for (const auto& c : cases) {
    Options({});
    m_Context.Reset();
    m_Context.status = c.status;
    auto& t = NewTransports();
    auto ssu2 = std::make_unique<FakeSSU2Server>(t.GetService());
    auto* fake = ssu2.get();
    if (c.ssu2ThroughProxy) fake->SetProxy("127.0.0.1", 1080);
    t.SetServers(nullptr, std::move(ssu2));
    if (c.restricted) t.RestrictRoutesToRouters({m_Context.own});
    m_TestRoutersV4 = c.routers ? NewRouters(1) : std::vector<std::shared_ptr<const RI>>{};
    m_TestRoutersV6 = c.routers ? NewRouters(1) : std::vector<std::shared_ptr<const RI>>{};
    LogCapture log;
    t.PeerTest(true, true);
    const auto lines = log.StopAndRead();
    std::lock_guard<std::mutex> l(fake->mutex);
    EXPECT_EQ(fake->peerTests.size(), c.tests) << c.name;
    if (c.warning) {
      EXPECT_EQ(LogCapture::Count(lines, c.warning), 1u) << c.name;
    }
  }
}

TEST_F(TransportsStartupTest, GoingOfflineAndOnline) {
  Options({});
  auto& t = NewTransports();
  auto ssu2 = std::make_unique<FakeSSU2Server>(t.GetService());
  auto* fake = ssu2.get();
  t.SetServers(nullptr, std::move(ssu2));
  m_TestRoutersV4 = NewRouters(1);
  m_TestRoutersV6 = NewRouters(1);

  t.SetOnline(false);
  t.SetOnline(false);
  EXPECT_FALSE(t.IsOnline());
  EXPECT_EQ(m_Context.CallsStartingWith("SetError"),
            std::vector<std::string>{"SetError " + std::to_string(int(i2p::eRouterErrorOffline))});
  EXPECT_TRUE(fake->peerTests.empty());
  t.SetOnline(true);
  EXPECT_TRUE(t.IsOnline());
  std::lock_guard<std::mutex> l(fake->mutex);
  EXPECT_EQ(fake->peerTests, (std::vector<std::pair<IdentHash, bool>>{{m_TestRoutersV4[0]->GetIdentHash(), true},
                                                                      {m_TestRoutersV6[0]->GetIdentHash(), false}}));
}

TEST_F(TransportsStartupTest, CleanupTestsAFamilyWhoseStatusIsUnknown) {
  struct Case {
    const char* name;
    i2p::RouterStatus v4, v6;
    bool testingV6;
    std::vector<bool> families;  // v4 true
  };
  const Case cases[] = {
      {"both unknown", i2p::eRouterStatusUnknown, i2p::eRouterStatusUnknown, false, {true, false}},
      {"both known", i2p::eRouterStatusOK, i2p::eRouterStatusFirewalled, false, {}},
      {"IPv6 test still running", i2p::eRouterStatusOK, i2p::eRouterStatusOK, true, {false}},
  };
  for (const auto& c : cases) {
    Options({});
    m_Context.Reset();
    m_Context.status = c.v4;
    m_Context.statusV6 = c.v6;
    m_Context.testingV6 = c.testingV6;
    auto& t = NewTransports();
    auto ssu2 = std::make_unique<FakeSSU2Server>(t.GetService());
    auto* fake = ssu2.get();
    t.SetServers(nullptr, std::move(ssu2));
    m_TestRoutersV4 = NewRouters(1);
    m_TestRoutersV6 = NewRouters(1);
    t.CleanupPeers();
    t.GetService().restart();
    t.GetService().run();  // also the tests scheduled behind one already running
    std::vector<bool> families;
    {
      std::lock_guard<std::mutex> l(fake->mutex);
      for (auto& p : fake->peerTests) families.push_back(p.second);
    }
    EXPECT_EQ(families, c.families) << c.name;
  }
}

}  // namespace

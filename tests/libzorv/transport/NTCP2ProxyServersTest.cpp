// Outgoing NTCP2 through real proxy servers started on loopback ports of their own: dante and
// microsocks (SOCKS5 CONNECT, with and without a password), tinyproxy (HTTP CONNECT with Basic
// authentication). One router dials another through the proxy and the handshake completes,
// or the proxy's refusal ends the attempt with its log line. A killed proxy ends the session
// it carried, and the next attempt goes to the proxy at once.

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ChildProcess.h"
#include "transport/ProxyServerTestUtil.h"
#include "transport/NTCP2ProxyTestUtil.h"
#include "util/LogCapture.h"

using namespace ntcp2_server_test;
using namespace ntcp2_proxy_test;
using namespace proxy_server_test;
using i2p::transport::NTCP2Session;
using i2p::transport::ProxyType;
using zorv_test::ChildProcess;

namespace {

bool StartTinyproxy(ProxyServer& server, uint16_t connectPort) {
  const std::string conf = server.Dir() + "/tinyproxy.conf";
  WriteFile(conf, "Port " + std::to_string(server.Port()) +
                      "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nAllow 127.0.0.1\nLogLevel Info\n"
                      "BasicAuth alice s3cret\nConnectPort " + std::to_string(connectPort) + "\n");
  return server.Start({"tinyproxy", "-d", "-c", conf});
}

// The dialler a reaches b through the proxy on the port (which need not listen yet).
struct Routers {
  Routers(ProxyType type, uint16_t proxyPort, const std::string& user = "", const std::string& pass = "") {
    a.Server().SetProxy(type, "127.0.0.1", proxyPort, user, pass);
    a.Server().StartListening();
    b.Listen();
  }
  // Dials and waits until both ends report the session; then one message each way.
  ::testing::AssertionResult DialAndExchange() {
    const size_t before = b.NumConnected(), receivedA = a.NumReceived(), receivedB = b.NumReceived();
    auto s = DialThroughProxy(a, b);
    if (!WaitUntil([&] { return s->IsEstablished() && b.NumConnected() > before; }))
      return ::testing::AssertionFailure() << "no session through the proxy";
    std::shared_ptr<NTCP2Session> in;
    {
      std::lock_guard<std::mutex> l(b.m_Mutex);
      in = std::dynamic_pointer_cast<NTCP2Session>(b.m_Connected.back());
    }
    std::list<std::shared_ptr<i2p::I2NPMessage>> out{NumberedMessage(7)}, back{NumberedMessage(8)};
    s->SendI2NPMessages(out);
    in->SendI2NPMessages(back);
    if (!WaitUntil([&] { return a.NumReceived() > receivedA && b.NumReceived() > receivedB; }))
      return ::testing::AssertionFailure() << "no messages through the proxy";
    last = s;
    return ::testing::AssertionSuccess();
  }
  // Dials and waits until the attempt has ended.
  bool DialAndFail() {
    auto s = DialThroughProxy(a, b);
    return WaitUntil([&] { return s->IsTerminated(); });
  }
  TestClock clock;
  TestRouter a, b;
  std::shared_ptr<NTCP2Session> last;
};

TEST(NTCP2ProxyServers, DanteConnectKillAndRestart) {
  REQUIRE_PROGRAM("danted");
  ProxyServer dante("dante", zorv_test::FreeTcpPort());
  Routers r(i2p::transport::eSocksProxy, dante.Port());
  ASSERT_TRUE(StartDante(dante, "none", "connect")) << dante.Log();
  ASSERT_TRUE(r.DialAndExchange()) << ReadFile(dante.Dir() + "/danted.log");
  auto carried = r.last;

  // the proxy dies: the session it carried ends on both sides
  LogCapture log;
  dante.Kill();
  ASSERT_TRUE(WaitUntil([&] { return carried->IsTerminated() && r.b.NumDisconnected() > 0; }));
  // the next attempt goes to the proxy at once
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.DialAndFail());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(log.WaitFor("NTCP2: Failed to connect to proxy Connection refused")) << log.Text();

  // the proxy is back on the same port: the next attempt goes through
  ASSERT_TRUE(StartDante(dante, "none", "connect")) << dante.Log();
  EXPECT_TRUE(r.DialAndExchange()) << ReadFile(dante.Dir() + "/danted.log");
}

TEST(NTCP2ProxyServers, DanteRefusedGreetingIsNotRetried) {
  REQUIRE_PROGRAM("danted");
  ProxyServer dante("dante-user", zorv_test::FreeTcpPort());
  Routers r(i2p::transport::eSocksProxy, dante.Port());
  ASSERT_TRUE(StartDante(dante, "username", "connect")) << dante.Log();  // no "none" method to choose
  LogCapture log;
  ASSERT_TRUE(r.DialAndFail());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(log.Count("NTCP2: SOCKS proxy handshake error Invalid argument"), 1) << log.Text();
  EXPECT_EQ(log.Count("NTCP2: Failed to connect to proxy"), 0);
  EXPECT_EQ(r.b.NumConnected(), 0u);
  EXPECT_EQ(r.a.Server().GetNumSessions(), 0u);
}

TEST(NTCP2ProxyServers, Microsocks) {
  REQUIRE_PROGRAM("microsocks");
  {  // without authentication
    ProxyServer ms("microsocks", zorv_test::FreeTcpPort());
    Routers r(i2p::transport::eSocksProxy, ms.Port());
    ASSERT_TRUE(ms.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(ms.Port())}));
    EXPECT_TRUE(r.DialAndExchange());
  }
  struct Case {
    std::string user, pass;
    const char* logged;  // null: the handshake completes
  };
  const Case cases[] = {
      {"alice", "s3cret", nullptr},
      {"alice", "wrong", "NTCP2: SOCKS proxy handshake error Permission denied"},
      {"", "", "NTCP2: SOCKS proxy handshake error Invalid argument"},  // no method it accepts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + ":" + c.pass);
    ProxyServer ms("microsocks-auth", zorv_test::FreeTcpPort());
    Routers r(i2p::transport::eSocksProxy, ms.Port(), c.user, c.pass);
    ASSERT_TRUE(ms.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(ms.Port()), "-u", "alice", "-P",
                          "s3cret"}));
    LogCapture log;
    if (!c.logged) {
      EXPECT_TRUE(r.DialAndExchange()) << log.Text();
    } else {
      ASSERT_TRUE(r.DialAndFail());
      EXPECT_EQ(log.Count(c.logged), 1) << log.Text();
      EXPECT_EQ(r.b.NumConnected(), 0u);
    }
    if (!c.pass.empty()) {
      EXPECT_EQ(log.Text().find(c.pass), std::string::npos);
    }
  }
}

TEST(NTCP2ProxyServers, TinyproxyWithBasicAuthentication) {
  REQUIRE_PROGRAM("tinyproxy");
  struct Case {
    std::string user, pass;
    const char* logged;  // null: the handshake completes
  };
  const Case cases[] = {
      {"alice", "s3cret", nullptr},
      // tinyproxy answers missing credentials with 407 and wrong ones with 401
      {"alice", "wrong", "NTCP2: HTTP proxy rejected request 401"},
      {"", "", "NTCP2: HTTP proxy rejected request 407"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + ":" + c.pass);
    ProxyServer tp("tinyproxy", zorv_test::FreeTcpPort());
    Routers r(i2p::transport::eHTTPProxy, tp.Port(), c.user, c.pass);
    ASSERT_TRUE(StartTinyproxy(tp, r.b.Port())) << tp.Log();
    LogCapture log;
    if (!c.logged) {
      EXPECT_TRUE(r.DialAndExchange()) << tp.Log();
      EXPECT_NE(tp.Log().find("CONNECT"), std::string::npos);
    } else {
      ASSERT_TRUE(r.DialAndFail());
      EXPECT_EQ(log.Count(c.logged), 1) << log.Text();
      EXPECT_EQ(r.b.NumConnected(), 0u);
    }
    if (!c.pass.empty()) {
      EXPECT_EQ(log.Text().find(c.pass), std::string::npos);
    }
  }
}

}  // namespace

// Outgoing NTCP2 through an upstream proxy against scripted proxies on loopback: the CONNECT
// request and its credentials, every kind of HTTP answer (the 8 KiB limit of an answer
// without an empty line too), the SOCKS5 exchange with and without a password, the refusals
// that end an attempt once, the connect time-out, and the paths that do nothing at all.

#include <gtest/gtest.h>

#include "transport/NTCP2ProxyTestUtil.h"
#include "util/LogCapture.h"

using namespace ntcp2_server_test;
using namespace ntcp2_proxy_test;
using i2p::transport::NTCP2Session;
using i2p::transport::ProxyType;

namespace {

const std::string kLoopback = "127.0.0.1";

// The dialler a reaches b through the proxy; both start at once.
struct Routers {
  explicit Routers(ProxyType type, uint16_t proxyPort, const std::string& user = "", const std::string& pass = "",
                   const std::string& proxyHost = kLoopback) {
    a.Server().SetProxy(type, proxyHost, proxyPort, user, pass);
    a.Server().StartListening();
    b.Listen();
  }
  bool Established() {
    return WaitUntil([&] { return a.NumConnected() > 0 && b.NumConnected() > 0; });
  }
  // The attempt is over: the session was ended and left the dialler's table.
  bool Ended(const std::shared_ptr<NTCP2Session>& s, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return WaitUntil([&] { return s->IsTerminated() && a.NumDisconnected() > 0; }, limit) &&
           a.Server().GetNumSessions() == 0;
  }
  TestRouter a, b;
};

// The target as the proxy is asked for it.
std::string Target(const TestRouter& r) { return kLoopback + ":" + std::to_string(r.Port()); }

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(char(x));
  return s;
}

// A SOCKS5 CONNECT request or reply for 127.0.0.1:port.
std::string Socks5IPv4(int code, uint16_t port) {
  return Bytes({5, code, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff});
}

TEST(NTCP2Proxy, HTTPConnectRequestAndCredentials) {
  TestClock clock;
  struct Case {
    std::string user, pass, header;  // header: the Proxy-Authorization line, or empty for none
  };
  const Case cases[] = {
      {"", "", ""},
      {"alice", "s3cret", "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"},
      {"alice", "", "Proxy-Authorization: Basic YWxpY2U6\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + ":" + c.pass);
    ScriptedProxy proxy([](ScriptedProxy& p, tcp::socket& s) {
      p.ReadHeaders(s);
      p.Write(s, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n");
    });
    LogCapture log;
    Routers r(i2p::transport::eHTTPProxy, proxy.Port(), c.user, c.pass);
    auto s = DialThroughProxy(r.a, r.b);
    ASSERT_TRUE(r.Ended(s));
    EXPECT_EQ(proxy.Received(), "CONNECT " + Target(r.b) + " HTTP/1.1\r\n" + c.header + "\r\n");
    const auto text = log.Text();
    EXPECT_NE(text.find("NTCP2: HTTP proxy rejected request 407"), std::string::npos) << text;
    // neither the password nor the header value reaches the log
    if (!c.pass.empty()) {
      EXPECT_EQ(text.find(c.pass), std::string::npos) << text;
    }
    if (!c.header.empty()) {
      EXPECT_EQ(text.find(c.header.substr(27, 12)), std::string::npos) << text;
    }
  }
  // the IPv6 target form
  using boost::asio::ip::make_address;
  EXPECT_EQ(i2p::transport::MakeHTTPProxyConnectRequest(tcp::endpoint(make_address("2001:db8::7"), 8443), ""),
            "CONNECT [2001:db8::7]:8443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(i2p::transport::MakeHTTPProxyConnectRequest(tcp::endpoint(make_address("10.0.0.1"), 1), "Basic x"),
            "CONNECT 10.0.0.1:1 HTTP/1.1\r\nProxy-Authorization: Basic x\r\n\r\n");
}

TEST(NTCP2Proxy, HTTPProxyAnswers) {
  TestClock clock;
  const std::string longHeader = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(8100, 'p') + "\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> parts;  // written one after the other, 50 ms apart
    bool keepOpen;                   // false: the proxy closes after its answer
    bool established;                // the answer lets the handshake through
    const char* logged;
  };
  const Case cases[] = {
      {"200 with headers", {"HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n"}, true, true, nullptr},
      {"200 in pieces", {"HTTP/1.1 2", "00 OK\r\n", "\r", "\n"}, true, true, nullptr},
      {"200 just under the limit", {longHeader}, true, true, nullptr},
      {"407", {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}, true, false,
       "NTCP2: HTTP proxy rejected request 407"},
      {"403", {"HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}, false, false,
       "NTCP2: HTTP proxy rejected request 403"},
      {"not HTTP", {"SSH-2.0-OpenSSH_9.2\r\n\r\n"}, true, false, "NTCP2: HTTP proxy gave malformed response"},
      {"more than 8 KiB without an empty line", {std::string(9000, 'a')}, true, false,
       "NTCP2: HTTP proxy gave malformed response"},
      {"closed without an answer", {}, false, false, "NTCP2: HTTP proxy read error "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<uint16_t> targetPort{0};
    ScriptedProxy proxy([&c, &targetPort](ScriptedProxy& p, tcp::socket& s) {
      p.ReadHeaders(s);
      for (size_t i = 0; i < c.parts.size(); i++) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.Write(s, c.parts[i]);
      }
      if (c.established)
        p.SpliceTo(s, targetPort);
      else if (c.keepOpen)
        p.Drain(s);
    });
    LogCapture log;
    Routers r(i2p::transport::eHTTPProxy, proxy.Port());
    targetPort = r.b.Port();
    const auto start = std::chrono::steady_clock::now();
    auto s = DialThroughProxy(r.a, r.b);
    if (c.established) {
      ASSERT_TRUE(r.Established()) << log.Text();
      EXPECT_TRUE(s->IsEstablished());
      EXPECT_EQ(log.Count("NTCP2: HTTP proxy"), 0);
    } else {
      // long before the 25 s of the connect time-out
      ASSERT_TRUE(r.Ended(s, std::chrono::seconds(5)));
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
      EXPECT_EQ(r.b.NumConnected(), 0u);
      EXPECT_EQ(log.Count(c.logged), 1) << log.Text();
      EXPECT_EQ(log.Count("NTCP2: Not connected in"), 0);
    }
    EXPECT_EQ(proxy.Connections(), 1);
  }
}

TEST(NTCP2Proxy, Socks5Exchanges) {
  TestClock clock;
  using Step = std::function<bool(ScriptedProxy&, tcp::socket&, uint16_t target)>;  // false: stop there
  auto readWrite = [](size_t n, std::string answer) -> Step {
    return [n, answer](ScriptedProxy& p, tcp::socket& s, uint16_t) {
      if (p.Read(s, n).size() != n) return false;
      p.Write(s, answer);
      return true;
    };
  };
  const Step connectOk = [](ScriptedProxy& p, tcp::socket& s, uint16_t) {
    if (p.Read(s, 10).size() != 10) return false;
    p.Write(s, Socks5IPv4(0, 40000));
    return true;
  };
  const Step splice = [](ScriptedProxy&, tcp::socket& s, uint16_t target) {
    ScriptedProxy::SpliceTo(s, target);
    return false;
  };
  const Step drain = [](ScriptedProxy&, tcp::socket& s, uint16_t) {
    ScriptedProxy::Drain(s);
    return false;
  };
  const std::string noAuth = Bytes({5, 1, 0}), withPassword = Bytes({5, 2, 0, 2});
  const std::string login = Bytes({1, 5}) + "alice" + Bytes({6}) + "s3cret";
  struct Case {
    const char* name;
    std::string user, pass;
    std::vector<Step> steps;
    std::string sent;  // what the client sent before the NTCP2 handshake, with 'T' for the request
    const char* logged;  // null: the handshake completes
  };
  const Case cases[] = {
      {"no authentication", "", "", {readWrite(3, Bytes({5, 0})), connectOk, splice}, noAuth + "T", nullptr},
      {"password offered, none chosen", "alice", "s3cret", {readWrite(4, Bytes({5, 0})), connectOk, splice},
       withPassword + "T", nullptr},
      {"password accepted", "alice", "s3cret",
       {readWrite(4, Bytes({5, 2})), readWrite(login.size(), Bytes({1, 0})), connectOk, splice},
       withPassword + login + "T", nullptr},
      {"password refused", "alice", "s3cret", {readWrite(4, Bytes({5, 2})), readWrite(login.size(), Bytes({1, 1})), drain},
       withPassword + login, "NTCP2: SOCKS proxy handshake error Permission denied"},
      {"greeting refused", "", "", {readWrite(3, Bytes({5, 0xff})), drain}, noAuth,
       "NTCP2: SOCKS proxy handshake error Invalid argument"},
      {"password demanded but none configured", "", "", {readWrite(3, Bytes({5, 2})), drain}, noAuth,
       "NTCP2: SOCKS proxy handshake error Invalid argument"},
      {"target refused", "", "", {readWrite(3, Bytes({5, 0})), readWrite(10, Socks5IPv4(5, 0)), drain}, noAuth + "T",
       "NTCP2: SOCKS proxy handshake error Connection refused"},
      {"closed after the greeting", "", "", {readWrite(3, "")}, noAuth, "NTCP2: SOCKS proxy handshake error End of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<uint16_t> targetPort{0};
    ScriptedProxy proxy([&c, &targetPort](ScriptedProxy& p, tcp::socket& s) {
      for (const auto& step : c.steps)
        if (!step(p, s, targetPort)) break;
    });
    LogCapture log;
    Routers r(i2p::transport::eSocksProxy, proxy.Port(), c.user, c.pass);
    targetPort = r.b.Port();
    auto s = DialThroughProxy(r.a, r.b);
    std::string sent = c.sent;
    const auto t = sent.find('T');
    if (t != std::string::npos) sent.replace(t, 1, Socks5IPv4(1, r.b.Port()));  // CONNECT 127.0.0.1:port
    if (!c.logged) {
      ASSERT_TRUE(r.Established()) << log.Text();
      EXPECT_EQ(log.Count("NTCP2: SOCKS proxy handshake error"), 0);
    } else {
      ASSERT_TRUE(r.Ended(s, std::chrono::seconds(5)));
      EXPECT_EQ(r.b.NumConnected(), 0u);
      // a refusal ends the attempt: no second connection to the proxy follows
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(log.Count(c.logged), 1) << log.Text();
    }
    EXPECT_EQ(proxy.Received().substr(0, sent.size()), sent);
    EXPECT_EQ(proxy.Connections(), 1);
    EXPECT_EQ(log.Text().find("s3cret"), std::string::npos);
  }
}

TEST(NTCP2Proxy, ConnectTimeOutAndUnreachableProxy) {
  TestClock clock;
  {  // a proxy that takes the connection and says nothing: the attempt's own time-out
    ScriptedProxy proxy([](ScriptedProxy& p, tcp::socket& s) { p.Drain(s); });
    LogCapture log;
    Routers r(i2p::transport::eHTTPProxy, proxy.Port());
    r.a.Server().SetConnectTimeout(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    auto s = DialThroughProxy(r.a, r.b);
    ASSERT_TRUE(r.Ended(s, std::chrono::seconds(5)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_TRUE(log.WaitFor("NTCP2: HTTP proxy read error "));  // the pending read ends after it
    EXPECT_EQ(log.Count("NTCP2: Not connected in "), 1);
    EXPECT_EQ(proxy.Connections(), 1);
  }
  {  // nothing listens on the proxy's port
    const uint16_t closed = FreePort();
    LogCapture log;
    Routers r(i2p::transport::eSocksProxy, closed);
    auto s = DialThroughProxy(r.a, r.b);
    ASSERT_TRUE(r.Ended(s, std::chrono::seconds(5)));
    EXPECT_EQ(log.Count("NTCP2: Failed to connect to proxy Connection refused"), 1);
  }
}

TEST(NTCP2Proxy, PathsThatDoNothing) {
  TestClock clock;
  ScriptedProxy proxy([](ScriptedProxy& p, tcp::socket& s) { p.Drain(s); });
  {  // before StartListening there is no proxy endpoint: the session is left alone, silently
    TestRouter a, b;
    a.Server().SetProxy(i2p::transport::eSocksProxy, kLoopback, proxy.Port(), "", "");
    EXPECT_TRUE(a.Server().HasProxy());
    EXPECT_FALSE(a.Server().GetProxyEndpoint());
    LogCapture log;
    auto s = DialThroughProxy(a, b);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(s->IsTerminated());
    EXPECT_EQ(log.Count("NTCP2:"), 0) << log.Text();
  }
  {  // a peer address that is unspecified
    Routers r(i2p::transport::eSocksProxy, proxy.Port());
    auto peer = r.b.Parsed();
    auto addr = std::make_shared<i2p::data::RouterInfo::Address>();
    addr->transportStyle = i2p::data::RouterInfo::eTransportNTCP2;
    addr->host = boost::asio::ip::address_v4();
    addr->port = r.b.Port();
    addr->s = peer->GetNTCP2V4Address()->s;
    addr->i = peer->GetNTCP2V4Address()->i;
    addr->published = true;
    LogCapture log;
    r.a.Server().OpenOutgoingThroughProxy(std::make_shared<NTCP2Session>(r.a.Server(), peer, addr));
    r.a.Server().OpenOutgoingThroughProxy(nullptr);
    EXPECT_EQ(log.Count("NTCP2: Can't connect to unspecified address"), 2);
  }
  {  // a host name resolves at start; Stop releases the endpoint and later attempts do nothing
    TestRouter a, b;
    a.Server().SetProxy(i2p::transport::eSocksProxy, "localhost", proxy.Port(), "", "");
    LogCapture log;
    a.Server().StartListening();
    auto ep = a.Server().GetProxyEndpoint();
    ASSERT_TRUE(ep);
    EXPECT_TRUE(ep->address().is_loopback());
    EXPECT_EQ(ep->port(), proxy.Port());
    a.Server().Stop();
    EXPECT_FALSE(a.Server().GetProxyEndpoint());
    auto s = DialThroughProxy(a, b);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(s->IsTerminated());
    const auto text = log.Text();
    EXPECT_NE(text.find("NTCP2: Using proxy to connect to peers"), std::string::npos) << text;
    EXPECT_NE(text.find("NTCP2: m_ProxyEndpoint "), std::string::npos) << text;
    EXPECT_EQ(text.find("NTCP2: Proxy is not used"), std::string::npos) << text;
  }
  EXPECT_EQ(proxy.Connections(), 0);
}

}  // namespace

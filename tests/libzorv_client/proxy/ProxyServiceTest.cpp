// The HTTP and SOCKS proxies on loopback: curl through them to nginx behind a server tunnel
// on a second destination (the streaming tests' pipe joins the two), raw clients for the
// byte-level cases, time-outs, and outproxies through microsocks to a local origin server.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include "../tunnels/EndToEndTestUtil.h"
#include "ProxyTestUtil.h"
#include "ClientContext.h"
#include "proxy/HTTPProxy.h"
#include "proxy/SOCKS.h"
#include "tunnels/ServerTunnel.h"
#include "util/Config.h"

namespace {

using namespace e2etest;
using i2p::proxy::HTTPProxy;
using i2p::proxy::SOCKSServer;

using proxytest::Bytes;
using proxytest::Outside;
using proxytest::ProxyFixture;
using proxytest::ReadN;

// The URL's last path component in a case names the file to compare, and the access-log check at
// the end relies on "http by name" running first. MakeRandomFile sizes are 1024 bytes and 3 << 20,
// that is 3145728 bytes, so both a small and a large answer pass through.
TEST(ProxyService, CurlThroughBothProxiesGetsFilesByNameAndByB32) {
  NEED_PROGRAMS("nginx", "curl", "cmp");
  ProxyFixture f;
  auto http = f.AddHttp();
  auto socks = f.AddSocks();
  MakeRandomFile(f.nginx.Www("1k"), 1024);
  MakeRandomFile(f.nginx.Www("3m"), 3 << 20);
  TempDir out("curl");
  const std::string hp = "127.0.0.1:" + std::to_string(f.Port(http)), sp = "127.0.0.1:" + std::to_string(f.Port(socks));
  struct Case {
    std::string name, args;
  } cases[] = {
      {"http by name", "-x http://" + hp + " http://site.i2p/1k"},
      {"http by b32", "-x http://" + hp + " http://" + f.b32 + "/3m"},
      {"socks5 by name", "--socks5-hostname " + sp + " http://site.i2p/3m"},
      {"socks4a by name", "--socks4a " + sp + " http://site.i2p/1k"},
      {"http CONNECT by name", "-p -x http://" + hp + " http://site.i2p/1k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = c.args.substr(c.args.rfind('/') + 1);
    // Without this, output left by the preceding case could satisfy the comparison.
    std::filesystem::remove(out / "got");
    // curl's own limit of 60 seconds ends before the 70 given to Run, so a stall shows up as
    // curl's exit code. The assertion leaves the test at the first failure, as the log count below
    // would no longer hold.
    ASSERT_EQ(f.net.Run("curl -sS --max-time 60 -o " + (out / "got") + " " + c.args, 70), 0) << f.nginx.ErrorLog();
    EXPECT_EQ(zorv_test::RunCommand("cmp -s " + f.nginx.Www(file) + " " + (out / "got")), 0);
  }
  // nginx saw relative targets and the destination's own name as Host
  auto log = f.nginx.AccessLog();
  // One line per case; the assertion also guards the access to log[0].
  ASSERT_EQ(log.size(), 5u);
  auto fields = Fields(log[0]);
  ASSERT_GE(fields.size(), 9u);
  // The first case asked for site.i2p, yet nginx got the Base32 name as Host.
  EXPECT_EQ(fields[4], f.b32);
  EXPECT_EQ(fields[5], "close");
  EXPECT_EQ(fields[7], "/1k");
}

TEST(ProxyService, PagesTimeOutsAndHeadCapOverRealSockets) {
  ProxyFixture f;
  auto http = f.AddHttp();
  // Set low because the third client stalls on purpose and has to be dropped by this limit.
  http->SetHeadTimeout(std::chrono::milliseconds(300));
  const uint16_t port = f.Port(http);
  std::string unknown, capped, stalled;
  bool stalledClosed = false;
  AsyncTask client([&] {
    auto a = Socket::Connect(port);
    a.Send("GET http://unknown.i2p/ HTTP/1.1\r\n\r\n");
    a.ReadToEnd(unknown);
    auto b = Socket::Connect(port);
    // The header value by itself is as long as the limit, so the request line and the header name
    // push the head over it.
    b.Send("GET http://site.i2p/ HTTP/1.1\r\nX: " + std::string(i2p::proxy::HTTP_PROXY_MAX_HEAD_SIZE, 'a') +
           "\r\n\r\n");
    // Stops at the end of the page, so the check does not depend on how the connection ends after
    // an oversized request.
    b.ReadUntil(capped, "</html>\r\n");
    auto c = Socket::Connect(port, 5000);
    // No blank line follows, so the head stays incomplete and the time-out applies.
    c.Send("GET http://site.i2p/ HTTP/1.1\r\nHost: site.i2p\r\n");
    stalledClosed = c.ReadToEnd(stalled);
  });
  f.net.RunWhile(client, std::chrono::seconds(30));
  // rfind with position 0 can match at the start alone, which makes this a "starts with" test.
  EXPECT_EQ(unknown.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << unknown;
  EXPECT_NE(unknown.find("jump.cgi?q=unknown.i2p\">"), std::string::npos) << unknown;
  EXPECT_NE(capped.find("Request head is too long"), std::string::npos) << capped.substr(0, 300);
  // A head that times out gets a close without an error page, unlike the two requests before it.
  EXPECT_TRUE(stalledClosed);
  EXPECT_EQ(stalled, "");
  // Handlers must be gone after an error page, an oversized head and a time-out alike; a leftover
  // one would mean a leak.
  EXPECT_EQ(http->GetNumHandlers(), 0u);
}

TEST(ProxyService, SocksBytesFromARawClient) {
  ProxyFixture f;
  // The final false leaves the server unstarted, so that the time-out can be set before Start.
  auto socks = f.AddSocks(true, std::string(109, 'p'), 0, false);  // a Unix path longer than sun_path holds
  socks->SetNegotiationTimeout(std::chrono::milliseconds(300));
  socks->Start();
  const uint16_t port = f.Port(socks);
  std::string v4, numeric, longPath, silent, resolve, viaFake, response, udp;
  bool silentClosed = false, resolveClosed = false;
  AsyncTask client([&] {
    {
      auto s = Socket::Connect(port);
      s.Send(Bytes({4, 1, 0, 0x50, 10, 0, 0, 1}) + "user" + Bytes({0}));
      s.ReadToEnd(v4);
    }
    {
      auto s = Socket::Connect(port);
      // Greeting (5, 1, 0) and request travel in one send, so the proxy must keep the bytes that
      // follow the greeting.
      s.Send(Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80}));
      s.ReadToEnd(numeric);
    }
    {
      auto s = Socket::Connect(port);
      s.Send(Bytes({5, 1, 0, 5, 1, 0, 3, 11}) + "example.com" + Bytes({0, 80}));
      s.ReadToEnd(longPath);
    }
    {
      auto s = Socket::Connect(port);
      // Command 3 asks for a UDP association. The answer is read by length, 2 bytes for the method
      // and 10 for the reply with an IPv4 address, because the association lives as long as this
      // connection.
      s.Send(Bytes({5, 1, 0, 5, 3, 0, 3, 8}) + "site.i2p" + Bytes({0, 0}));
      udp = ReadN(s, 12);
    }
    {
      auto s = Socket::Connect(port, 5000);
      s.Send(Bytes({5, 1}));  // half a greeting, then nothing
      silentClosed = s.ReadToEnd(silent);
    }
    {
      auto s = Socket::Connect(port);
      s.Send(Bytes({5, 1, 0, 5, 0xF0, 0, 3, 8}) + "site.i2p" + Bytes({0, 80}));
      resolveClosed = s.ReadToEnd(resolve);
    }
    // Guards the indexing below when the resolve failed; the size is asserted after the client has
    // finished.
    if (resolve.size() == 12) {
      // Two method bytes and four reply bytes come first, so the address is at 6 to 9. The casts
      // matter where char is signed: a byte of 255 would otherwise print as -1.
      const std::string dotted = std::to_string(uint8_t(resolve[6])) + "." + std::to_string(uint8_t(resolve[7])) +
                                 "." + std::to_string(uint8_t(resolve[8])) + "." + std::to_string(uint8_t(resolve[9]));
      auto s = Socket::Connect(port);
      const std::string& host = dotted;
      // The address goes as text under type 3 (a name), not as four bytes under type 1, which the
      // proxy refuses with code 8.
      s.Send(Bytes({5, 1, 0, 5, 1, 0, 3, int(host.size())}) + host + Bytes({0, 80}) +
             "GET /hello.txt HTTP/1.0\r\n\r\n");  // early data, behind the request
      // Takes the method answer and the reply off first, leaving the site's bytes for response.
      viaFake = ReadN(s, 12);
      s.ReadToEnd(response);
    }
  });
  WriteFile(f.nginx.Www("hello.txt"), "hello\n");
  f.net.RunWhile(client, std::chrono::seconds(60));
  EXPECT_EQ(v4, Bytes({0, 0x5B, 0, 0x50, 10, 0, 0, 1}));
  // Method answer 5, 0, then code 8, address type not supported, with the requested address and
  // port repeated.
  EXPECT_EQ(numeric, Bytes({5, 0, 5, 8, 0, 1, 127, 0, 0, 1, 0, 80}));
  EXPECT_EQ(longPath, Bytes({5, 0, 5, 1, 0, 3, 11}) + "example.com" + Bytes({0, 80}));
  // the association's UDP endpoint: the listen address and, the first time, the listen port
  EXPECT_EQ(udp, Bytes({5, 0, 5, 0, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xFF}));
  EXPECT_TRUE(silentClosed);
  EXPECT_EQ(silent, "");
  EXPECT_TRUE(resolveClosed);
  ASSERT_EQ(resolve.size(), 12u);
  EXPECT_EQ(resolve.substr(0, 6), Bytes({5, 0, 5, 0, 0, 1}));
  EXPECT_EQ(uint8_t(resolve[6]), 255);
  EXPECT_EQ(resolve.substr(10), Bytes({0, 80}));
  EXPECT_EQ(viaFake, Bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_NE(response.find("200 OK"), std::string::npos) << response;
  EXPECT_NE(response.find("\r\n\r\nhello\n"), std::string::npos) << response;
}

TEST(ProxyService, SocksCredentialsWithCurl) {
  NEED_PROGRAMS("nginx", "curl");
  ProxyFixture f;
  WriteFile(f.nginx.Www("hello.txt"), "hello\n");
  auto open = f.AddSocks();
  // Created unstarted, so the credentials are in place before the first client can connect.
  auto locked = f.AddSocks(false, "", 0, false);
  locked->SetCredentials(i2p::proxy::SOCKSCredentials{"alice", "s3cret"});
  locked->Start();
  TempDir out("curl");
  struct Case {
    std::string name;
    uint16_t port;
    std::string user;
    bool passes;
  } cases[] = {
      {"open, no user", f.Port(open), "", true},
      {"open, any user is a label", f.Port(open), "-U bob:x", true},
      {"locked, right user", f.Port(locked), "-U alice:s3cret", true},
      {"locked, wrong password", f.Port(locked), "-U alice:wrong", false},
      {"locked, no user", f.Port(locked), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused case must find no file from an earlier success, since its expected content is
    // empty.
    std::filesystem::remove(out / "got");
    const int rc = f.net.Run("curl -sS --max-time 30 -o " + (out / "got") + " --socks5-hostname 127.0.0.1:" +
                                 std::to_string(c.port) + " " + c.user + " http://site.i2p/hello.txt",
                             40);
    EXPECT_EQ(rc == 0, c.passes);
    EXPECT_EQ(ReadFile(out / "got"), c.passes ? "hello\n" : "");
  }
}

TEST(ProxyService, OutproxiesThroughMicrosocks) {
  NEED_PROGRAMS("nginx", "curl", "microsocks");
  ProxyFixture f;
  Outside outside;
  Outside locked({"-u", "user", "-P", "pass"});
  const std::string ms = "127.0.0.1:" + std::to_string(outside.socksPort);
  // Three entries, with a blank after the first comma that the parser has to accept. Their order
  // decides what the requests below get.
  auto http = f.AddHttp("socks://" + ms + ", socks5://" + ms + ",socks://127.0.0.1:" + std::to_string(locked.socksPort));
  auto socks = f.AddSocks(true, "127.0.0.1", outside.socksPort);
  TempDir out("curl");
  // Returns curl's exit code and the HTTP status. Both are needed: without -f curl exits with 0 on
  // a 500 page.
  auto curl = [&](const std::string& args) {
    std::filesystem::remove(out / "got");
    const int rc = f.net.Run("curl -s --max-time 30 -o " + (out / "got") + " -w '%{http_code}' " + args + " > " +
                                 (out / "code"),
                             40);
    return std::make_pair(rc, ReadFile(out / "code"));
  };
  const std::string hp = "-x http://127.0.0.1:" + std::to_string(f.Port(http)) + " ";
  // the outproxies take turns: socks, then the unknown scheme, then the one that wants a password
  auto first = curl(hp + outside.Url());
  EXPECT_EQ(first, std::make_pair(0, std::string("200")));
  EXPECT_EQ(ReadFile(out / "got"), "hello from outside\n");
  auto second = curl(hp + outside.Url());
  EXPECT_EQ(second.second, "500");
  EXPECT_NE(ReadFile(out / "got").find("Proxy error: Unknown outproxy URL</h1>\r\n<p>socks5://" + ms + "</p>"),
            std::string::npos);
  auto third = curl(hp + outside.Url());
  EXPECT_EQ(third.second, "500");
  EXPECT_NE(ReadFile(out / "got").find("Proxy error: SOCKS proxy error"), std::string::npos) << ReadFile(out / "got");
  // CONNECT through the first again
  auto tunnel = curl(hp + "-p " + outside.Url());
  EXPECT_EQ(tunnel, std::make_pair(0, std::string("200")));
  EXPECT_EQ(ReadFile(out / "got"), "hello from outside\n");
  // the SOCKS proxy forwards names outside I2P
  auto forwarded = curl("--socks5-hostname 127.0.0.1:" + std::to_string(f.Port(socks)) + " http://localhost:" +
                        std::to_string(outside.originPort) + "/hello.txt");
  EXPECT_EQ(forwarded, std::make_pair(0, std::string("200")));
  EXPECT_EQ(ReadFile(out / "got"), "hello from outside\n");
}

TEST(ProxyService, ManagerStartsAndStopsBothProxies) {
  i2p::config::BuildOptionTable();
  // "test" takes the place of the program name. Port 0 lets the system choose, and the real ports
  // are read from the local endpoints below.
  std::vector<std::string> args{"test", "--httpproxy.port=0", "--socksproxy.port=0", "--sam.enabled=false"};
  std::vector<char*> argv;
  // The reference matters: argv points into the strings of args, which must stay unchanged while
  // the command line is read.
  for (auto& a : args) argv.push_back(a.data());
  i2p::config::ReadCommandLine(int(argv.size()), argv.data());
  i2p::config::CommitOptions();
  // Declared before services, so it is destroyed after them and the data directory outlasts their
  // shutdown.
  desttest::ScopedDataDir dir;
  i2p::client::ClientServices services;
  services.Start();
  auto http = services.GetHttpProxy();
  auto socks = services.GetSocksProxy();
  ASSERT_TRUE(http && socks);
  EXPECT_EQ(http->GetName(), "HTTP Proxy");
  EXPECT_EQ(socks->GetName(), "SOCKS");
  EXPECT_TRUE(zorv_test::WaitForTcpPort(http->GetLocalEndpoint().port()));
  EXPECT_TRUE(zorv_test::WaitForTcpPort(socks->GetLocalEndpoint().port()));
  // the same keys option: one destination of their own for both
  EXPECT_EQ(http->GetLocalDestination(), socks->GetLocalDestination());
  EXPECT_NE(http->GetLocalDestination(), services.GetSharedLocalDestination());
  EXPECT_EQ(http->GetLocalDestination()->GetNickname(), "HTTPProxy");
  services.Stop();
  // Stop also drops the manager's proxies, so the getters come back empty.
  EXPECT_FALSE(services.GetHttpProxy());
  EXPECT_FALSE(services.GetSocksProxy());
}

}  // namespace

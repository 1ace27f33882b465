// curl and ab -> client tunnel -> server tunnel -> nginx, all on loopback: files arrive
// byte-identical, concurrent connections complete, nginx sees the client's true addresses
// and never the headers a client forged, and the header limits hold.

#include <gtest/gtest.h>

#include "EndToEndTestUtil.h"
#include "util/LogCapture.h"

namespace {

using namespace e2etest;
using i2p::client::I2PServerTunnelHTTP;

// One nginx behind an HTTP server tunnel on destination b, reached through a client tunnel on
// destination a. A test puts files under nginx's root and fetches them through Url().
struct HTTPFixture {
  TunnelNet net;
  Nginx nginx;
  uint16_t clientPort = 0;
  std::shared_ptr<I2PServerTunnelHTTP> server;

  explicit HTTPFixture(const std::string& hostOverride = "") {
    // gtest's ASSERT macros return from the function and cannot be used in a constructor, so a
    // failure here is recorded and the test goes on.
    EXPECT_TRUE(nginx.Ready()) << nginx.ErrorLog();
    server = net.AddServer(std::make_shared<I2PServerTunnelHTTP>("web", "127.0.0.1", nginx.Port(), net.p.b,
                                                                  hostOverride, 0, false, true));
    // Fills in clientPort, which is 0 until then, so Url() is of use only after this call.
    net.AddClientTunnel(net.p.a, net.p.b, clientPort);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(clientPort) + path; }
};

TEST(EndToEndHTTP, FilesArriveByteIdentical) {
  NEED_PROGRAMS("nginx", "curl", "cmp");
  HTTPFixture f;
  TempDir out("curl");
  struct Case {
    const char* name;
    size_t size;
  };
  // The sizes run from 1024 bytes to 104857600; 17 * 1024 + 3 = 17411 is not a multiple of 1024,
  // so its last block is a short one.
  const std::vector<Case> cases = {{"1k", 1024},           {"17k", 17 * 1024 + 3}, {"1m", 1 << 20},
                                   {"10m", 10 << 20},      {"100m", size_t(100) << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeRandomFile(f.nginx.Www(c.name), c.size);
    // curl's limit of 200 seconds is below the 210 given to Run, so a stalled transfer ends with
    // curl's own exit code.
    const int rc = f.net.Run("curl -sS --max-time 200 -o " + (out / c.name) + " " + f.Url(std::string("/") + c.name), 210);
    ASSERT_EQ(rc, 0) << f.nginx.ErrorLog();
    EXPECT_EQ(std::filesystem::file_size(out / c.name), c.size);
    // The comparison runs in a separate program, so the test never holds the 100 MB file in
    // memory.
    EXPECT_EQ(zorv_test::RunCommand("cmp -s " + f.nginx.Www(c.name) + " " + (out / c.name)), 0);
    std::filesystem::remove(out / c.name);
  }
}

TEST(EndToEndHTTP, FiftyConcurrentConnectionsComplete) {
  NEED_PROGRAMS("nginx", "ab");
  HTTPFixture f;
  MakeRandomFile(f.nginx.Www("64k"), 64 * 1024);
  TempDir out("ab");
  // Without -k, ab opens a new connection for each request: 200 connections in all, up to 50 at a
  // time.
  const int rc = f.net.Run("ab -q -n 200 -c 50 -s 60 " + f.Url("/64k") + " > " + (out / "ab.txt") + " 2>&1", 150);
  const std::string report = ReadFile(out / "ab.txt");
  ASSERT_EQ(rc, 0) << report << "nginx answered " << f.nginx.AccessLog().size() << " requests";
  EXPECT_NE(report.find("Complete requests:      200"), std::string::npos) << report;
  EXPECT_NE(report.find("Failed requests:        0"), std::string::npos) << report;
  // ab prints this line only when there were such responses, so its absence is the check; they are
  // not part of the failed requests.
  EXPECT_EQ(report.find("Non-2xx responses"), std::string::npos) << report;
  size_t ok = 0;
  // Counted on nginx's side as well, so the result does not rest on ab's report alone.
  for (const auto& l : f.nginx.AccessLog())
    if (l.find("|/64k|200|") != std::string::npos) ok++;
  EXPECT_EQ(ok, 200u);
}

TEST(EndToEndHTTP, NginxSeesTrueAddressesAndNoForgedHeaders) {
  NEED_PROGRAMS("nginx", "curl");
  HTTPFixture f("site.example");
  WriteFile(f.nginx.Www("index.html"), "hello\n");
  TempDir out("curl");
  // The forged names vary in case, so matching must ignore it. X-I2P-Forged is none of the three
  // names the tunnel sets itself, which shows that the whole prefix is dropped.
  const int rc = f.net.Run(
      "curl -sS --max-time 30 -o " + (out / "body") +
      " -H 'X-I2P-DestB32: forged.b32.i2p' -H 'x-i2p-desthash: forgedhash' -H 'X-i2p-DestB64: forgedb64'"
      " -H 'X-I2P-Forged: yes' -H 'Keep-Alive: 300' -H 'Connection: keep-alive' " + f.Url("/index.html"));
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(out / "body"), "hello\n");
  auto log = f.nginx.AccessLog();
  ASSERT_EQ(log.size(), 1u);
  auto fields = Fields(log[0]);
  // Fatal, because fields up to index 8 are read below.
  ASSERT_GE(fields.size(), 9u) << log[0];
  const auto& a = f.net.p.a;
  // The first three fields hold the values of destination a, not the forged ones, so the tunnel
  // both removed the client's lines and added its own.
  EXPECT_EQ(fields[0], i2p::data::MakeB32Address(a->GetIdentHash()));
  EXPECT_EQ(fields[1], a->GetIdentHash().ToBase64());
  EXPECT_EQ(fields[2], a->GetIdentity()->ToBase64());
  EXPECT_EQ(fields[3], "-");             // Keep-Alive dropped
  EXPECT_EQ(fields[4], "site.example");  // Host override
  EXPECT_EQ(fields[5], "close");         // Connection replaced
  EXPECT_EQ(fields[6], "-");             // other X-I2P lines dropped
  EXPECT_EQ(fields[8], "200");
}

TEST(EndToEndHTTP, HeaderLimitsTable) {
  NEED_PROGRAMS("nginx", "curl");
  HTTPFixture f;
  WriteFile(f.nginx.Www("index.html"), "ok\n");
  TempDir out("curl");
  // curl sends the request line, Host, User-Agent and Accept: 4 lines before ours
  auto headers = [](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += " -H 'X-H" + std::to_string(i) + ": v'";
    return s;
  };
  struct Case {
    const char* name;
    std::string args;
    bool passes;
  };
  // The first pair sits on the line limit: 4 + 96 = 100 lines pass and 4 + 97 = 101 do not. The
  // second pair lies on either side of the size limit without marking its exact value.
  const std::vector<Case> cases = {
      {"100 lines", headers(96), true},
      {"101 lines", headers(97), false},
      {"one header of 4000 bytes", " -H 'X-Long: " + std::string(4000, 'a') + "'", true},
      {"one header of 20000 bytes", " -H 'X-Long: " + std::string(20000, 'a') + "'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed so that a run that writes nothing cannot pass on the previous case's answer.
    std::filesystem::remove(out / "code");
    const int rc = f.net.Run("curl -s --max-time 30 -o /dev/null -w '%{http_code}'" + c.args + " " +
                                 f.Url("/index.html") + " > " + (out / "code"),
                             40);
    if (c.passes) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(ReadFile(out / "code"), "200");
    } else {
      // the tunnel ends the connection: no response at all
      EXPECT_NE(rc, 0);
      // curl writes 000 as the code when it received no response, which tells a dropped connection
      // from an error page sent by nginx.
      EXPECT_EQ(ReadFile(out / "code"), "000");
    }
  }
}

// A recording server in place of nginx: the Upgrade handshake passes and the bytes behind it
// go both ways.
TEST(EndToEndHTTP, UpgradeHandshakePasses) {
  TunnelNet net;
  Listener upstream;
  net.AddServer(std::make_shared<I2PServerTunnelHTTP>("ws", "127.0.0.1", upstream.Port(), net.p.b, "", 0, false, true));
  uint16_t port = 0;
  net.AddClientTunnel(net.p.a, net.p.b, port);
  // Written by the two tasks and read by the test only after it has waited for both.
  std::string serverGot, clientGot, echoed;
  AsyncTask server([&] {
    Socket s = upstream.Accept();
    if (!s.Valid() || !s.ReadUntil(serverGot, "\r\n\r\n")) return;
    // The Server line is there for the tunnel to remove; the check on clientGot below looks for
    // it.
    s.Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nServer: test\r\n\r\n");
    std::string data;
    // The answer repeats what was received, so "pong:ping" at the client proves that bytes passed
    // in both directions after the handshake.
    if (s.ReadUntil(data, "ping")) s.Send("pong:" + data);
    // the client reads the answer before it goes
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  AsyncTask client([&] {
    Socket s = Socket::Connect(port);
    s.Send("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    if (!s.ReadUntil(clientGot, "\r\n\r\n")) return;
    s.Send("ping");
    s.ReadUntil(echoed, "pong:ping");
  });
  // The client is waited for first: stopping the services any earlier would cut off the exchange
  // being tested.
  net.RunWhile(client);
  net.StopServices();
  net.RunWhile(server, std::chrono::seconds(25));
  EXPECT_NE(serverGot.find("\r\nConnection: Upgrade\r\n"), std::string::npos) << serverGot;
  // An ordinary request reaches the server with "Connection: close"; for an upgrade that
  // replacement would break the handshake, so the client's line must survive.
  EXPECT_EQ(serverGot.find("Connection: close"), std::string::npos) << serverGot;
  EXPECT_NE(serverGot.find("\r\nX-I2P-DestB32: " + TunnelNet::B32(net.p.a) + "\r\n"), std::string::npos);
  // rfind with position 0 matches only at the start, so the status line has to be the first thing
  // the client got.
  EXPECT_EQ(clientGot.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << clientGot;
  EXPECT_EQ(clientGot.find("Server:"), std::string::npos) << clientGot;
  EXPECT_EQ(echoed, "pong:ping");
}

}  // namespace

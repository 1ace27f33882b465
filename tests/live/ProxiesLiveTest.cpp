// Live: the HTTP and SOCKS proxies of router 1 of a local network of three, reaching nginx
// behind a server tunnel "site" on router 3 (every router knows it as site.i2p), over 1-hop
// tunnels. curl gets nginx's files byte-identical through both proxies by name and by
// .b32.i2p, and a download goes on while other clients send junk and half requests to the
// proxies.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/ChildProcess.h"
#include "LiveNetwork.h"
#include "LiveNginx.h"
#include "LocalNet.h"

namespace {

using namespace std::chrono_literals;
using namespace zorv_live;

constexpr int kProxies = 1, kSite = 3;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "HOST:PORT" of each service of router i, from the services.txt localnet.sh writes.
std::map<std::string, std::string> Services(const LocalNet& net, int i) {
  std::map<std::string, std::string> out;
  for (const auto& l : ReadLines(net.Dir() + "/services.txt")) {
    std::istringstream words(l);
    std::string router, service, endpoint;
    words >> router >> service >> endpoint;
    if (router == "r" + std::to_string(i)) out[service] = endpoint;
  }
  return out;
}

// The .b32.i2p address of a server tunnel, from tunnels.txt.
std::string TunnelAddress(const LocalNet& net, const std::string& tunnel) {
  for (const auto& l : ReadLines(net.Dir() + "/tunnels.txt")) {
    std::istringstream words(l);
    std::string name, kind, router, endpoint, address;
    words >> name >> kind >> router >> endpoint >> address;
    if (name == tunnel) return address;
  }
  return "";
}

// Reads until the peer closes (true; a reset when it left bytes unread) or the time-out passes.
bool ClosedByPeer(int fd) {
  char buf[4096];
  while (true) {
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// A UDP socket bound to the address (port 0: any), with a receive time-out; -1 when the bind
// failed.
int UdpSocket(const std::string& address, uint16_t port, int timeoutMs) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

void SendTo(int fd, const std::string& address, uint16_t port, const std::string& text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

std::string Receive(int fd) {
  char buf[2048];
  const ssize_t n = recv(fd, buf, sizeof(buf), 0);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

// localnet.sh's arguments for three routers with 1-hop tunnels (the proxies' too), the given
// server tunnels on router 3 and hosts.txt names.
std::vector<std::string> ProxyNetArgs(const std::vector<std::string>& tunnelsAndHosts) {
  std::vector<std::string> args = {"--no-restart", "--floodfills", "1", "--tunnel-hops", "1"};
  args.insert(args.end(), tunnelsAndHosts.begin(), tunnelsAndHosts.end());
  for (const char* kv : {"httpproxy.inbound.length=1", "httpproxy.outbound.length=1", "socksproxy.inbound.length=1",
                         "socksproxy.outbound.length=1", "shareddest.inbound.length=1", "shareddest.outbound.length=1"}) {
    args.push_back("--set");
    args.push_back(kv);
  }
  return args;
}

TEST(HTTPProxyAndSOCKSLive, CurlThroughBothProxiesAndADownloadBesideBadClients) {
  if (!std::filesystem::exists("/usr/sbin/nginx") && zorv_test::RunCommand("command -v nginx", 5) != 0)
    GTEST_SKIP() << "nginx is not installed";
  TimeBudget budget(270s);
  LocalNet net(3,
               ProxyNetArgs({"--server-tunnel", std::to_string(kSite) + ":site:{spare:0}", "--host", "site.i2p:site"}),
               "proxies", false);
  // nginx on the spare port the server tunnel points at
  const std::string dir = net.Dir() + "/nginx";
  Nginx nginx(dir, net.SparePort(0));
  ASSERT_TRUE(nginx.Ready()) << Slurp(dir + "/error.log");
  ASSERT_EQ(zorv_test::RunCommand("head -c 1024 /dev/urandom > " + dir + "/www/1k && head -c 4194304 /dev/urandom > " +
                                      dir + "/www/4m && head -c 16777216 /dev/urandom > " + dir + "/www/16m",
                                  30),
            0);
  ASSERT_TRUE(net.WaitReady(budget.Up(120s))) << net.Dir();

  auto services = Services(net, kProxies);
  const std::string http = services["httpproxy"], socks = services["socksproxy"];
  ASSERT_FALSE(http.empty()) << Slurp(net.Dir() + "/services.txt");
  ASSERT_FALSE(socks.empty());
  EXPECT_EQ(services.size(), 5u);  // httpproxy, socksproxy, sam, bob, i2cp
  const std::string b32 = TunnelAddress(net, "site");
  ASSERT_EQ(b32.size(), 52u + 8u) << b32;

  // the first request waits for the proxies' tunnels and the site's lease set: tried again
  const std::string got = net.Dir() + "/got";
  auto curl = [&](const std::string& how, const std::string& url, int seconds) {
    std::filesystem::remove(got);
    return zorv_test::RunCommand("curl -sS -f --max-time " + std::to_string(seconds) + " -o " + got + " " + how +
                                     " " + url + " 2>>" + net.Dir() + "/curl.err",
                                 seconds + 5);
  };
  ASSERT_TRUE(WaitUntil([&] { return curl("-x http://" + http, "http://site.i2p/hello.txt", 20) == 0; },
                        budget.Up(150s)))
      << "nothing came through the HTTP proxy: " << net.Dir();

  struct Case {
    std::string name, how, url;
  } cases[] = {
      {"http proxy by name", "-x http://" + http, "http://site.i2p/4m"},
      {"http proxy by b32", "-x http://" + http, "http://" + b32 + "/1k"},
      {"http proxy by b32, larger", "-x http://" + http, "http://" + b32 + "/4m"},
      {"socks4a by name", "--socks4a " + socks, "http://site.i2p/1k"},
      {"socks5-hostname by name", "--socks5-hostname " + socks, "http://site.i2p/4m"},
      {"socks5-hostname by b32", "--socks5-hostname " + socks, "http://" + b32 + "/1k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = c.url.substr(c.url.rfind('/') + 1);
    // a SOCKS client's first stream may still wait for a lease set lookup: one more try
    int rc = curl(c.how, c.url, 60);
    if (rc != 0 && !budget.Spent()) rc = curl(c.how, c.url, 60);
    ASSERT_EQ(rc, 0) << Slurp(net.Dir() + "/curl.err") << net.Dir();
    EXPECT_EQ(zorv_test::RunCommand("cmp -s " + dir + "/www/" + file + " " + got, 10), 0);
  }

  // Bad clients beside a download through each proxy: junk, a head of 8 MiB, half-sent SOCKS
  // requests. The download completes; the bad connections are closed.
  struct Download {
    std::string name, how;
  } downloads[] = {{"socks", "--socks5-hostname " + socks}, {"http", "-x http://" + http}};
  for (const auto& d : downloads) {
    SCOPED_TRACE(d.name);
    const std::string out = net.Dir() + "/16m-" + d.name;
    std::atomic<int> rc{-1};
    std::thread download([&] {
      rc = zorv_test::RunCommand("curl -sS -f --max-time 120 --limit-rate 4M -o " + out + " " + d.how +
                                     " http://site.i2p/16m 2>>" + net.Dir() + "/curl.err",
                                 125);
    });
    std::this_thread::sleep_for(500ms);
    struct Bad {
      const char* name;
      std::string bytes;
      bool closedAtOnce;  // refused now; otherwise kept waiting for the rest
    } bad[] = {
        {"junk", std::string("\x13\x37\xff\x00junk\r\n\r\n", 12), true},
        {"a head of 8 MiB", std::string(8 << 20, 'A'), true},
        {"half a SOCKS5 greeting", std::string("\x05\x01", 2), false},
        {"half a SOCKS5 request", std::string("\x05\x01\x00\x05\x01\x00\x03\x08site", 12), false},
        {"half a SOCKS4a request", std::string("\x04\x01\x00\x50\x00\x00\x00\x01us", 10), false},
    };
    std::vector<std::pair<int, const Bad*>> open;
    for (int i = 0; i < 100; i++) {
      const Bad& b = bad[i % 5];
      const bool toSocks = (i / 5) % 2 == 0;
      SCOPED_TRACE(std::string(b.name) + (toSocks ? " to SOCKS" : " to HTTP"));
      const int fd = Dial(toSocks ? socks : http, 10000);
      EXPECT_GE(fd, 0);
      if (fd < 0) continue;
      ::send(fd, b.bytes.data(), b.bytes.size(), MSG_NOSIGNAL);
      if (b.closedAtOnce) {
        EXPECT_TRUE(ClosedByPeer(fd));
        close(fd);
      } else {
        open.emplace_back(fd, &b);
      }
    }
    download.join();
    EXPECT_EQ(rc, 0) << Slurp(net.Dir() + "/curl.err");
    EXPECT_EQ(zorv_test::RunCommand("cmp -s " + dir + "/www/16m " + out, 10), 0);
    // the half-sent ones still wait (their time-out is longer than the download): nothing but
    // the SOCKS5 method choice came back
    for (auto& [fd, b] : open) {
      char buf[64];
      const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      const bool waiting = (n < 0 && errno == EAGAIN) || (n == 2 && buf[0] == 5 && buf[1] == 0);
      EXPECT_TRUE(waiting) << b->name << ": " << n;
      close(fd);
    }
    std::filesystem::remove(out);
  }
  net.Stop();
  EXPECT_FALSE(net.Running());
  // the logs stay in the folder, the large files go
  for (const char* f : {"4m", "16m"}) std::filesystem::remove(dir + "/www/" + f);
  std::filesystem::remove(got);
}

// UDP ASSOCIATE through router 1's SOCKS proxy to a socat UDP echo behind a udpserver tunnel
// on router 3: the datagrams come back; another address's are dropped; closing the TCP
// connection frees the UDP port.
TEST(HTTPProxyAndSOCKSLive, UdpAssociateThroughAUdpServerTunnel) {
  if (zorv_test::RunCommand("command -v socat", 5) != 0) GTEST_SKIP() << "socat is not installed";
  TimeBudget budget(270s);
  LocalNet net(
      3, ProxyNetArgs({"--server-tunnel", std::to_string(kSite) + ":echo:{spare:1}:udp", "--host", "echo.i2p:echo"}),
      "proxies-udp", false);
  const uint16_t echoPort = uint16_t(net.SparePort(1));
  zorv_test::ChildProcess echo({"socat", "-T", "5", "UDP4-RECVFROM:" + std::to_string(echoPort) + ",bind=127.0.0.1,fork",
                                "PIPE"},
                               net.Dir() + "/socat.log");
  ASSERT_TRUE(net.WaitReady(budget.Up(120s))) << net.Dir();
  const std::string socks = Services(net, kProxies)["socksproxy"];
  ASSERT_FALSE(socks.empty()) << Slurp(net.Dir() + "/services.txt");
  const std::string proxyAddress = socks.substr(0, socks.rfind(':'));

  const int tcp = Dial(socks, 20000);
  ASSERT_GE(tcp, 0);
  const std::string host = "echo.i2p";
  std::string request = std::string("\x05\x01\x00\x05\x03\x00\x03", 7) + char(host.size()) + host;
  request += char(echoPort >> 8);
  request += char(echoPort & 0xFF);
  ::send(tcp, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[64];
  while (reply.size() < 12) {
    const ssize_t n = recv(tcp, buf, std::min(sizeof(buf), 12 - reply.size()), 0);
    if (n <= 0) break;
    reply.append(buf, size_t(n));
  }
  ASSERT_EQ(reply.size(), 12u);
  ASSERT_EQ(reply.substr(0, 6), std::string("\x05\x00\x05\x00\x00\x01", 6));
  const uint16_t udpPort = uint16_t(uint8_t(reply[10]) << 8 | uint8_t(reply[11]));
  EXPECT_EQ(std::to_string(udpPort), socks.substr(socks.rfind(':') + 1));  // the first takes the listen port

  // the first datagrams wait for the echo's lease set: sent again until one comes back
  const int peer = UdpSocket("0.0.0.0", 0, 500);
  bool echoed = WaitUntil(
      [&] {
        SendTo(peer, proxyAddress, udpPort, "ping through the proxy");
        return Receive(peer) == "ping through the proxy";
      },
      budget.Up(150s));
  ASSERT_TRUE(echoed) << "no echo through the association: " << net.Dir();
  while (!Receive(peer).empty()) {
  }  // echoes of the earlier tries
  // an address that is not the TCP client's
  const int intruder = UdpSocket("127.0.0.9", 0, 3000);
  ASSERT_GE(intruder, 0);
  SendTo(intruder, proxyAddress, udpPort, "intruder");
  EXPECT_EQ(Receive(intruder), "");
  for (int i = 0; i < 5; i++) {
    const std::string text = "datagram " + std::to_string(i);
    bool back = false;
    for (int k = 0; k < 5 && !back; k++) {
      SendTo(peer, proxyAddress, udpPort, text);
      back = Receive(peer) == text;
    }
    EXPECT_TRUE(back) << text;
  }
  close(intruder);
  close(peer);
  // closing the connection frees the port: a socket without address reuse can bind it again
  close(tcp);
  EXPECT_TRUE(WaitUntil(
      [&] {
        const int fd = UdpSocket(proxyAddress, udpPort, 100);
        if (fd < 0) return false;
        close(fd);
        return true;
      },
      budget.Up(10s)));
  EXPECT_FALSE(LogLinesWith(net.RouterDir(kProxies), "UDP Client: Dropped a packet from 127.0.0.9:").empty());
  net.Stop();
  EXPECT_FALSE(net.Running());
}

// The destination of a hosts.txt name, in I2P Base64, from router i's hosts.txt.
std::string HostsDestination(const LocalNet& net, int i, const std::string& name) {
  for (const auto& l : ReadLines(net.RouterDir(i) + "/hosts.txt"))
    if (l.rfind(name + "=", 0) == 0) return l.substr(name.size() + 1);
  return "";
}

std::vector<std::string> SplitAt(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  for (std::string x; std::getline(ss, x, sep);) out.push_back(x);
  return out;
}

const std::string kClients = std::string(ZORV_SOURCE_DIR) + "/tests/live/ProxiesClients.py";

// What nginx behind the server tunnel sees of requests through the HTTP proxy (nginx's heads.log):
// the relative target, the .b32.i2p name as Host (with the URL's port when it has one), the
// proxy's own User-Agent, "close", the removed headers gone and Accept-Encoding kept, the
// Referer only from the same host and port. Files of 1 KiB and 64 MiB come byte-identical; a
// WebSocket handshake and a frame reach a python3-websockets echo behind a second server
// tunnel and come back.
TEST(HTTPProxyAndSOCKSLive, NginxSeesCleanedHeadsAWebSocketEchoesAnd64MiBComeWhole) {
  if (zorv_test::RunCommand("command -v nginx", 5) != 0) GTEST_SKIP() << "nginx is not installed";
  if (zorv_test::RunCommand("/usr/bin/python3 -c 'import websockets'", 10) != 0)
    GTEST_SKIP() << "python3-websockets is not installed";
  TimeBudget budget(280s);
  LocalNet net(
      3,
      ProxyNetArgs({"--server-tunnel", std::to_string(kSite) + ":site:{spare:0}", "--server-tunnel",
                    std::to_string(kSite) + ":ws:{spare:2}", "--host", "site.i2p:site", "--host", "ws.i2p:ws"}),
      "proxies-heads", false);
  const std::string dir = net.Dir() + "/nginx";
  Nginx nginx(dir, net.SparePort(0));
  ASSERT_TRUE(nginx.Ready()) << Slurp(dir + "/error.log");
  zorv_test::ChildProcess ws({"/usr/bin/python3", kClients, "ws-serve", std::to_string(net.SparePort(2))},
                             net.Dir() + "/ws-serve.log");
  ASSERT_EQ(
      zorv_test::RunCommand(
          "head -c 1024 /dev/urandom > " + dir + "/www/1k && head -c 67108864 /dev/urandom > " + dir + "/www/64m", 60),
      0);
  ASSERT_TRUE(net.WaitReady(budget.Up(120s))) << net.Dir();
  const std::string http = Services(net, kProxies)["httpproxy"];
  ASSERT_FALSE(http.empty()) << Slurp(net.Dir() + "/services.txt");
  const std::string b32 = TunnelAddress(net, "site");
  ASSERT_EQ(b32.size(), 52u + 8u) << b32;
  const std::string got = net.Dir() + "/got", err = net.Dir() + "/curl.err";
  auto curl = [&](const std::string& args, int seconds) {
    std::filesystem::remove(got);
    return zorv_test::RunCommand("curl -sS -f --max-time " + std::to_string(seconds) + " -o " + got + " -x http://" +
                                     http + " " + args + " 2>>" + err,
                                 seconds + 5);
  };
  ASSERT_TRUE(WaitUntil([&] { return curl("http://site.i2p/hello.txt", 20) == 0; }, budget.Up(150s)))
      << "nothing came through the HTTP proxy: " << net.Dir();

  const std::string removed =
      "-H 'Accept: text/html' -H 'Accept-Language: en' -H 'Via: 1.1 somewhere' -H 'From: me@example.org' "
      "-H 'Forwarded: for=192.0.2.1' -H 'X-Forwarded-For: 192.0.2.1' -H 'DNT: 1' --proxy-user u:p ";
  struct Row {
    std::string name, args, host, referer, connection, encoding;
  } rows[] = {
      {"by name, with the headers that go",
       removed + "-H 'User-Agent: curl/test' -H 'Accept-Encoding: gzip, br' "
                 "-H 'Connection: keep-alive' -e http://other.i2p/ http://site.i2p/1k",
       b32, "-", "close", "gzip, br"},
      // curl sends no Connection header here, and the proxy only replaces one that came
      {"by b32 with a port, a same-host referer", "-e http://" + b32 + ":8080/page http://" + b32 + ":8080/1k",
       b32 + ":8080", "http://" + b32 + ":8080/page", "-", "-"},
      {"by b32, a referer of another port, Connection: close kept",
       "-H 'Connection: close' -e http://" + b32 + ":8080/ http://" + b32 + "/1k", b32, "-", "close", "-"},
  };
  enum { kRequest, kHost, kAgent, kConnection, kEncoding, kFirstRemoved, kReferer = 7, kVia, kLastRemoved = 14 };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // a first stream on a new port may still wait: one more try
    int rc = curl(r.args, 60);
    if (rc != 0 && !budget.Spent()) rc = curl(r.args, 60);
    ASSERT_EQ(rc, 0) << Slurp(err);
    EXPECT_EQ(zorv_test::RunCommand("cmp -s " + dir + "/www/1k " + got, 10), 0);
    const auto lines = ReadLines(dir + "/heads.log");
    ASSERT_FALSE(lines.empty());
    const auto f = SplitAt(lines.back(), '|');
    ASSERT_EQ(f.size(), 17u) << lines.back();
    EXPECT_EQ(f[kRequest], "GET /1k HTTP/1.1");
    EXPECT_EQ(f[kHost], r.host);
    EXPECT_EQ(f[kAgent], "RIRA/6.66 (AN/ON)");
    EXPECT_EQ(f[kConnection], r.connection);
    EXPECT_EQ(f[kEncoding], r.encoding);
    EXPECT_EQ(f[kReferer], r.referer);
    for (int k = kFirstRemoved; k <= kLastRemoved; k++) {
      if (k != kReferer) {
        EXPECT_EQ(f[size_t(k)], "-") << "field " << k << " of " << lines.back();
      }
    }
  }

  // 64 MiB by name, byte-identical
  ASSERT_EQ(curl("http://site.i2p/64m", 200), 0) << Slurp(err);
  EXPECT_EQ(zorv_test::RunCommand("cmp -s " + dir + "/www/64m " + got, 30), 0);
  std::filesystem::remove(got);
  std::filesystem::remove(dir + "/www/64m");

  // a WebSocket Upgrade keeps its Connection header and reaches the echo
  const std::string wsOut = net.Dir() + "/ws-client.out";
  auto wsClient = [&] {
    return zorv_test::RunCommand("/usr/bin/python3 " + kClients + " ws-client " + http + " ws.i2p > " + wsOut + " 2>&1",
                                 70);
  };
  // The echo's server tunnel is the router's third destination: under load its lease set can
  // reach the floodfill after the downloads above are done (the proxy then answers 500, not
  // found). Tried again every 5 s for up to a minute.
  int rc = wsClient();
  for (int i = 0; i < 12 && rc != 0 && !budget.Spent(); i++) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    rc = wsClient();
  }
  EXPECT_EQ(rc, 0) << Slurp(wsOut) << Slurp(net.Dir() + "/ws-serve.log");
  EXPECT_NE(Slurp(wsOut).find("OK echo hello over the websocket"), std::string::npos) << Slurp(wsOut);
  net.Stop();
  EXPECT_FALSE(net.Running());
}

// Headless Chromium with router 1's HTTP proxy loads the site's page and its images by name;
// driven by chromium-driver it opens an address-helper link for a name no router knows, clicks
// "Continue" twice (the second request carries a Referer of the same host) and reaches the
// site by that name; the name is in the router's address book index after it stops.
TEST(HTTPProxyAndSOCKSLive, ChromiumLoadsASiteAndTakesAnAddressHelperLink) {
  if (zorv_test::RunCommand("command -v nginx && test -x /usr/bin/chromium && test -x /usr/bin/chromedriver && "
                            "/usr/bin/python3 -c 'import selenium'",
                            10) != 0)
    GTEST_SKIP() << "nginx, chromium, chromium-driver or python3-selenium is not installed";
  TimeBudget budget(280s);
  LocalNet net(3,
               ProxyNetArgs({"--server-tunnel", std::to_string(kSite) + ":site:{spare:0}", "--host", "site.i2p:site"}),
               "proxies-browser", false);
  const std::string dir = net.Dir() + "/nginx";
  Nginx nginx(dir, net.SparePort(0));
  ASSERT_TRUE(nginx.Ready()) << Slurp(dir + "/error.log");
  ASSERT_EQ(zorv_test::RunCommand("/usr/bin/python3 " + kClients + " site " + dir + "/www", 20), 0);
  ASSERT_TRUE(net.WaitReady(budget.Up(120s))) << net.Dir();
  const std::string http = Services(net, kProxies)["httpproxy"];
  ASSERT_FALSE(http.empty()) << Slurp(net.Dir() + "/services.txt");
  const std::string destination = HostsDestination(net, kProxies, "site.i2p");
  ASSERT_GT(destination.size(), 387u);
  const std::string book = net.RouterDir(kProxies) + "/addressbook/addresses.csv";
  ASSERT_EQ(Slurp(book).find("mirror.i2p,"), std::string::npos);

  const std::string out = net.Dir() + "/browser.out", profile = net.Dir() + "/chromium-profile";
  std::filesystem::create_directories(profile);
  const int seconds = int(std::chrono::duration_cast<std::chrono::seconds>(budget.Up(200s)).count());
  // a time-out ends the client with SIGTERM first, so that it stops the browser it started
  const int rc =
      zorv_test::RunCommand("timeout -k 15 " + std::to_string(seconds) + " /usr/bin/python3 " + kClients + " browser " +
                                http + " http://site.i2p/ 'http://mirror.i2p/?i2paddresshelper=" + destination + "' " +
                                profile + " > " + out + " 2>&1",
                            seconds + 20);
  const std::string said = Slurp(out);
  EXPECT_EQ(rc, 0) << said;
  for (const char* line :
       {"OK page hello from the site", "OK image red 40x30", "OK image blue 20x50", "OK confirmation page",
        "OK added page", "OK site by the helper's name at http://mirror.i2p/"})
    EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
  const auto added =
      LogLinesWith(net.RouterDir(kProxies), "HTTPProxy: Added address from addresshelper for mirror.i2p");
  EXPECT_EQ(added.size(), 1u);
  net.Stop();
  EXPECT_FALSE(net.Running());
  const std::string site = TunnelAddress(net, "site");
  EXPECT_NE(Slurp(book).find("mirror.i2p," + site.substr(0, site.size() - 8) + "\n"), std::string::npos) << Slurp(book);
  std::filesystem::remove_all(profile);
}

}  // namespace

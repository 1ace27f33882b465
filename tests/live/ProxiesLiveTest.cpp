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

// A plain loopback TCP connection to "HOST:PORT" with a receive time-out.
int Connect(const std::string& endpoint, int timeoutMs) {
  const auto colon = endpoint.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::stoi(endpoint.substr(colon + 1))));
  inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &a.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return fd;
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

TEST(HTTPProxyAndSOCKSLive, CurlThroughBothProxiesAndADownloadBesideBadClients) {
  if (!std::filesystem::exists("/usr/sbin/nginx") && zorv_test::RunCommand("command -v nginx", 5) != 0)
    GTEST_SKIP() << "nginx is not installed";
  TimeBudget budget(270s);
  std::vector<std::string> args = {"--no-restart", "--floodfills", "1", "--tunnel-hops", "1", "--server-tunnel",
                                   std::to_string(kSite) + ":site:{spare:0}", "--host", "site.i2p:site"};
  for (const char* kv : {"httpproxy.inbound.length=1", "httpproxy.outbound.length=1", "socksproxy.inbound.length=1",
                         "socksproxy.outbound.length=1", "shareddest.inbound.length=1", "shareddest.outbound.length=1"}) {
    args.push_back("--set");
    args.push_back(kv);
  }
  LocalNet net(3, args, "proxies", false);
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
      const int fd = Connect(toSocks ? socks : http, 10000);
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
  std::vector<std::string> args = {"--no-restart", "--floodfills", "1", "--tunnel-hops", "1", "--server-tunnel",
                                   std::to_string(kSite) + ":echo:{spare:1}:udp", "--host", "echo.i2p:echo"};
  for (const char* kv : {"socksproxy.inbound.length=1", "socksproxy.outbound.length=1", "httpproxy.inbound.length=1",
                         "httpproxy.outbound.length=1", "shareddest.inbound.length=1", "shareddest.outbound.length=1"}) {
    args.push_back("--set");
    args.push_back(kv);
  }
  LocalNet net(3, args, "proxies-udp", false);
  const uint16_t echoPort = uint16_t(net.SparePort(1));
  zorv_test::ChildProcess echo({"socat", "-T", "5", "UDP4-RECVFROM:" + std::to_string(echoPort) + ",bind=127.0.0.1,fork",
                                "PIPE"},
                               net.Dir() + "/socat.log");
  ASSERT_TRUE(net.WaitReady(budget.Up(120s))) << net.Dir();
  const std::string socks = Services(net, kProxies)["socksproxy"];
  ASSERT_FALSE(socks.empty()) << Slurp(net.Dir() + "/services.txt");
  const std::string proxyAddress = socks.substr(0, socks.rfind(':'));

  const int tcp = Connect(socks, 20000);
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

}  // namespace

#ifndef ZORV_TESTS_CLIENT_PROXY_PROXY_TEST_UTIL_H
#define ZORV_TESTS_CLIENT_PROXY_PROXY_TEST_UTIL_H

// The proxies' fixture (nginx behind a server tunnel on the second destination of the test
// pipe, known as site.i2p), microsocks in front of a local origin server, byte strings and
// exact reads for the raw SOCKS clients of the proxy tests.

#include <sys/socket.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "../tunnels/EndToEndTestUtil.h"
#include "ClientContext.h"
#include "proxy/HTTPProxy.h"
#include "proxy/SOCKS.h"
#include "tunnels/ServerTunnel.h"

namespace proxytest {

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(char(x));
  return s;
}

// Reads exactly n bytes (or fewer when the peer closes or the time-out passes).
inline std::string ReadN(e2etest::Socket& s, size_t n) {
  std::string got;
  char buf[512];
  while (got.size() < n) {
    ssize_t r = ::recv(s.Fd(), buf, std::min(sizeof(buf), n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf, size_t(r));
  }
  return got;
}

struct ProxyFixture {
  e2etest::TunnelNet net;
  e2etest::Nginx nginx;
  std::shared_ptr<i2p::client::I2PServerTunnelHTTP> server;
  std::string b32;

  ProxyFixture() {
    EXPECT_TRUE(nginx.Ready()) << nginx.ErrorLog();
    server = net.AddServer(std::make_shared<i2p::client::I2PServerTunnelHTTP>("web", "127.0.0.1", nginx.Port(), net.p.b,
                                                                              "", 0, false, true));
    b32 = i2p::data::MakeB32Address(net.p.b->GetIdentHash());
    i2p::client::context.GetAddressBook().InsertAddress("site.i2p", b32);
  }
  std::shared_ptr<i2p::proxy::HTTPProxy> AddHttp(const std::string& outproxy = "") {
    return net.AddServer(
        std::make_shared<i2p::proxy::HTTPProxy>("HTTP Proxy", "127.0.0.1", 0, outproxy, true, false, net.p.a));
  }
  std::shared_ptr<i2p::proxy::SOCKSServer> AddSocks(bool out = false, const std::string& outAddress = "",
                                                    uint16_t outPort = 0, bool start = true) {
    return net.AddServer(
        std::make_shared<i2p::proxy::SOCKSServer>("SOCKS", "127.0.0.1", 0, out, outAddress, outPort, net.p.a), start);
  }
  template <typename P>
  static uint16_t Port(const std::shared_ptr<P>& p) {
    return p->GetLocalEndpoint().port();
  }
};

// microsocks and a python origin server on free loopback ports.
struct Outside {
  e2etest::TempDir dir{"origin"};
  uint16_t originPort = zorv_test::FreeTcpPort(), socksPort = zorv_test::FreeTcpPort();
  std::unique_ptr<zorv_test::ChildProcess> origin, socks;
  explicit Outside(const std::vector<std::string>& socksArgs = {}) {
    e2etest::WriteFile(dir / "hello.txt", "hello from outside\n");
    origin = std::make_unique<zorv_test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", std::to_string(originPort), "--bind",
                                 "127.0.0.1", "--directory", dir.Path()},
        dir / "origin.log");
    std::vector<std::string> args{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort)};
    args.insert(args.end(), socksArgs.begin(), socksArgs.end());
    socks = std::make_unique<zorv_test::ChildProcess>(args, dir / "socks.log");
    EXPECT_TRUE(zorv_test::WaitForTcpPort(originPort));
    EXPECT_TRUE(zorv_test::WaitForTcpPort(socksPort));
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(originPort) + "/hello.txt"; }
};

}  // namespace proxytest

#endif

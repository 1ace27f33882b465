// 100 MiB from nginx behind a server tunnel, fetched through a BOB inbound tunnel (the first
// line names the site's .b32.i2p address) against a client tunnel to the same site, on one
// destination of a router in this process whose destinations run zero-hop tunnels, in the same
// run. Both paths are read by the same plain TCP reader (an HTTP/1.0 GET, read to the close),
// taken in turn three times each; the body is compared byte for byte with the file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "EndToEndTestUtil.h"
#include "bob/BOB.h"
#include "loopback_socket.h"
#include "tunnels/ClientTunnel.h"
#include "tunnels/ServerTunnel.h"
#include "util/Log.h"
#include "zero_hop_router.h"

namespace {

// Writes prefix and a GET of path to 127.0.0.1:port and reads everything until the far end
// closes; the body (after the header block) is compared with expected. MB/s, or 0 on failure.
double Fetch(uint16_t port, const std::string& prefix, const std::string& path, const std::string& expected) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = benchsock::ConnectLoopback(port, 120);
  if (fd < 0) return 0;
  const std::string request = prefix + "GET " + path + " HTTP/1.0\r\nHost: site\r\n\r\n";
  if (!benchsock::WriteAll(fd, reinterpret_cast<const uint8_t*>(request.data()), request.size())) {
    ::close(fd);
    return 0;
  }
  std::string got;
  got.reserve(expected.size() + 4096);
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      std::fprintf(stderr, "bob: read failed after %zu bytes: %s\n", got.size(), std::strerror(errno));
      ::close(fd);
      return 0;
    }
    if (n == 0) break;
    got.append(buf.data(), size_t(n));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  const auto head = got.find("\r\n\r\n");
  if (head == std::string::npos || got.compare(head + 4, std::string::npos, expected) != 0) {
    std::fprintf(stderr, "bob: %zu bytes received, the body differs from the file\n", got.size());
    return 0;
  }
  return double(expected.size()) / seconds / 1e6;
}

}  // namespace

int main() {
  using namespace e2etest;
  if (!HaveProgram("nginx")) {
    std::fprintf(stderr, "bob: nginx is not installed\n");
    return 1;
  }
  const size_t size = size_t(100) << 20;
  Nginx nginx;
  if (!nginx.Ready()) {
    std::fprintf(stderr, "bob: nginx did not start\n%s", nginx.ErrorLog().c_str());
    return 1;
  }
  MakeRandomFile(nginx.Www("100m"), size);
  const std::string expected = ReadFile(nginx.Www("100m"));
  double direct = 0;
  for (int round = 0; round < 3; round++) direct = std::max(direct, Fetch(nginx.Port(), "", "/100m", expected));
  double bob = 0, tunnel = 0;
  {
    benchrouter::Router router("none");
    if (!router.IsStarted()) {
      std::fprintf(stderr, "bob: the router did not start\n");
      return 1;
    }
    i2p::log::GetLogWriter().SetLogLevelByName("none");
    auto client = router.AddDestination("bob");
    auto site = router.AddDestination("site");
    if (!benchrouter::WaitFor([&] { return client->IsReady() && site->IsReady(); }, std::chrono::seconds(60)) ||
        !benchrouter::Router::GiveLeaseSet(client, site)) {
      std::fprintf(stderr, "bob: the destinations are not ready\n");
      return 1;
    }
    const std::string b32 = i2p::data::MakeB32Address(site->GetIdentHash());
    auto server = std::make_shared<i2p::client::I2PServerTunnel>("web", "127.0.0.1", nginx.Port(), site, 0, false);
    auto clientTunnel = std::make_shared<i2p::client::I2PClientTunnel>("client", b32, "127.0.0.1", 0, client, 0);
    auto inbound = std::make_shared<i2p::client::BOBI2PInboundTunnel>(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), client);
    server->Start();
    clientTunnel->Start();
    inbound->Start();
    // taken in turn, so that neither path has the warm-up to itself
    for (int round = 0; round < 3; round++) {
      tunnel = std::max(tunnel, Fetch(clientTunnel->GetLocalEndpoint().port(), "", "/100m", expected));
      bob = std::max(bob, Fetch(inbound->GetLocalEndpoint().port(), b32 + "\n", "/100m", expected));
    }
    inbound->Stop();
    clientTunnel->Stop();
    server->Stop();
  }
  if (!direct || !bob || !tunnel) return 1;
  std::printf("100 MiB from nginx behind a server tunnel (one router, zero-hop tunnels), best of 3\n");
  std::printf("  direct:                                 %9.1f MB/s\n", direct);
  std::printf("  client tunnel:                          %9.1f MB/s\n", tunnel);
  std::printf("  BOB inbound tunnel:                     %9.1f MB/s\n", bob);
  std::printf("  ratio BOB inbound / client tunnel:      %9.4f\n", bob / tunnel);
  std::printf("  ratio client tunnel / direct:           %9.4f\n", tunnel / direct);
  return 0;
}

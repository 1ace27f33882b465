// curl downloads a 100 MiB file from nginx behind a server tunnel through the HTTP proxy,
// through the SOCKS proxy and through a client tunnel, all on one destination of a router in
// this process whose destinations run zero-hop tunnels, against curl straight from the same
// nginx, in the same run. Each proxy's figure is also given as a ratio of the client tunnel's
// on the same route. Every download is compared byte for byte.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "EndToEndTestUtil.h"
#include "proxy/HTTPProxy.h"
#include "proxy/SOCKS.h"
#include "tunnels/ClientTunnel.h"
#include "tunnels/ServerTunnel.h"
#include "util/Log.h"
#include "zero_hop_router.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  using namespace e2etest;
  for (const char* prog : {"nginx", "curl", "cmp"})
    if (!HaveProgram(prog)) {
      std::fprintf(stderr, "proxies: %s is not installed\n", prog);
      return 1;
    }
  const size_t size = size_t(100) << 20;
  Nginx nginx;
  if (!nginx.Ready()) {
    std::fprintf(stderr, "proxies: nginx did not start\n%s", nginx.ErrorLog().c_str());
    return 1;
  }
  MakeRandomFile(nginx.Www("100m"), size);
  TempDir out("bench");
  const std::string got = out / "got";
  // The best of runs downloads of the file with curl's extra arguments; 0 when one failed.
  auto best = [&](const std::string& args, int runs) {
    double mbps = 0;
    for (int i = 0; i < runs; i++) {
      std::filesystem::remove(got);
      const auto start = std::chrono::steady_clock::now();
      const int rc = zorv_test::RunCommand("curl -s -f --max-time 300 -o " + got + " " + args, 310);
      const double s = Seconds(start);
      if (rc != 0 || zorv_test::RunCommand("cmp -s " + got + " " + nginx.Www("100m")) != 0) {
        std::fprintf(stderr, "proxies: download failed (curl %d): %s\n", rc, args.c_str());
        return 0.0;
      }
      mbps = std::max(mbps, double(size) / s / 1e6);
    }
    return mbps;
  };

  const double direct = best("http://127.0.0.1:" + std::to_string(nginx.Port()) + "/100m", 3);
  double proxy = 0, socks = 0, tunnel = 0;
  {
    benchrouter::Router router("none");
    if (!router.IsStarted()) {
      std::fprintf(stderr, "proxies: the router did not start\n");
      return 1;
    }
    i2p::log::GetLogWriter().SetLogLevelByName("none");
    auto client = router.AddDestination("proxies");
    auto site = router.AddDestination("site");
    if (!benchrouter::WaitFor([&] { return client->IsReady() && site->IsReady(); }, std::chrono::seconds(60)) ||
        !benchrouter::Router::GiveLeaseSet(client, site)) {
      std::fprintf(stderr, "proxies: the destinations are not ready\n");
      return 1;
    }
    const std::string b32 = i2p::data::MakeB32Address(site->GetIdentHash());
    auto server = std::make_shared<i2p::client::I2PServerTunnel>("web", "127.0.0.1", nginx.Port(), site, 0, false);
    auto http = std::make_shared<i2p::proxy::HTTPProxy>("HTTP Proxy", "127.0.0.1", 0, "", false, false, client);
    auto socksServer = std::make_shared<i2p::proxy::SOCKSServer>("SOCKS", "127.0.0.1", 0, false, "", 0, client);
    auto clientTunnel = std::make_shared<i2p::client::I2PClientTunnel>("client", b32, "127.0.0.1", 0, client, 0);
    server->Start();
    http->Start();
    socksServer->Start();
    clientTunnel->Start();
    const std::string url = "http://" + b32 + "/100m";
    // taken in turn, twice, so that no path has the warm-up to itself
    for (int round = 0; round < 2; round++) {
      tunnel = std::max(tunnel, best("http://127.0.0.1:" + std::to_string(clientTunnel->GetLocalEndpoint().port()) +
                                         "/100m",
                                     1));
      proxy = std::max(proxy, best("-x http://127.0.0.1:" + std::to_string(http->GetLocalEndpoint().port()) + " " +
                                       url,
                                   1));
      socks = std::max(socks, best("--socks5-hostname 127.0.0.1:" +
                                       std::to_string(socksServer->GetLocalEndpoint().port()) + " " + url,
                                   1));
    }
    clientTunnel->Stop();
    socksServer->Stop();
    http->Stop();
    server->Stop();
  }
  if (!direct || !proxy || !socks || !tunnel) return 1;
  std::printf("curl download of a 100 MiB file from nginx behind a server tunnel (one router, zero-hop tunnels)\n");
  std::printf("  direct:                                 %9.1f MB/s\n", direct);
  std::printf("  client tunnel:                          %9.1f MB/s\n", tunnel);
  std::printf("  HTTP proxy:                             %9.1f MB/s\n", proxy);
  std::printf("  SOCKS proxy (socks5-hostname):          %9.1f MB/s\n", socks);
  std::printf("  ratio HTTP proxy / client tunnel:       %9.4f\n", proxy / tunnel);
  std::printf("  ratio SOCKS proxy / client tunnel:      %9.4f\n", socks / tunnel);
  std::printf("  ratio client tunnel / direct:           %9.4f\n", tunnel / direct);
  return 0;
}

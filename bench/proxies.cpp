// curl downloads a 100 MiB file from nginx behind a server tunnel through the HTTP proxy,
// through the SOCKS proxy and through a client tunnel, all on one destination of a router in
// this process whose destinations run zero-hop tunnels, against curl straight from the same
// nginx, in the same run. Each proxy's figure is also given as a ratio of the client tunnel's
// on the same route. Every download is compared byte for byte. Then requests per second of
// ab (1 KiB file, concurrency 8) through the HTTP proxy, the client tunnel and straight to
// nginx, and curl through the SOCKS proxy forwarding to microsocks against curl straight
// through microsocks (when it is installed).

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

// ab's requests per second ("Requests per second:" line); 0 when it failed.
double RequestsPerSecond(const std::string& args, const std::string& out) {
  if (zorv_test::RunCommand("ab -q -n 2000 -c 8 -s 60 " + args + " > " + out + " 2>&1", 200) != 0) return 0;
  const std::string text = e2etest::ReadFile(out);
  const auto at = text.find("Requests per second:");
  const auto failed = text.find("Failed requests:");
  if (at == std::string::npos || failed == std::string::npos || std::stoul(text.substr(failed + 16)) != 0) return 0;
  return std::stod(text.substr(at + 20));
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
  MakeRandomFile(nginx.Www("1k"), 1024);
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
  const std::string abOut = out / "ab.txt";
  const double directRps = RequestsPerSecond("http://127.0.0.1:" + std::to_string(nginx.Port()) + "/1k", abOut);
  double proxy = 0, socks = 0, tunnel = 0, proxyRps = 0, tunnelRps = 0, forwarded = 0, viaMicrosocks = 0;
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
    tunnelRps = RequestsPerSecond("http://127.0.0.1:" + std::to_string(clientTunnel->GetLocalEndpoint().port()) + "/1k",
                                  abOut);
    proxyRps = RequestsPerSecond("-X 127.0.0.1:" + std::to_string(http->GetLocalEndpoint().port()) + " http://" + b32 +
                                     "/1k",
                                 abOut);
    if (HaveProgram("microsocks")) {
      // names outside I2P go through the upstream SOCKS proxy
      const uint16_t msPort = zorv_test::FreeTcpPort();
      zorv_test::ChildProcess ms({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(msPort)});
      if (zorv_test::WaitForTcpPort(msPort)) {
        auto forwarding =
            std::make_shared<i2p::proxy::SOCKSServer>("SOCKS", "127.0.0.1", 0, true, "127.0.0.1", msPort, client);
        forwarding->Start();
        const std::string target = " http://localhost:" + std::to_string(nginx.Port()) + "/100m";
        for (int round = 0; round < 2; round++) {
          viaMicrosocks = std::max(viaMicrosocks, best("--socks5-hostname 127.0.0.1:" + std::to_string(msPort) + target, 1));
          forwarded = std::max(forwarded, best("--socks5-hostname 127.0.0.1:" +
                                                   std::to_string(forwarding->GetLocalEndpoint().port()) + target,
                                               1));
        }
        forwarding->Stop();
      }
    }
    clientTunnel->Stop();
    socksServer->Stop();
    http->Stop();
    server->Stop();
  }
  if (!direct || !proxy || !socks || !tunnel || !directRps || !proxyRps || !tunnelRps) return 1;
  std::printf("curl download of a 100 MiB file from nginx behind a server tunnel (one router, zero-hop tunnels)\n");
  std::printf("  direct:                                 %9.1f MB/s\n", direct);
  std::printf("  client tunnel:                          %9.1f MB/s\n", tunnel);
  std::printf("  HTTP proxy:                             %9.1f MB/s\n", proxy);
  std::printf("  SOCKS proxy (socks5-hostname):          %9.1f MB/s\n", socks);
  std::printf("  ratio HTTP proxy / client tunnel:       %9.4f\n", proxy / tunnel);
  std::printf("  ratio SOCKS proxy / client tunnel:      %9.4f\n", socks / tunnel);
  std::printf("  ratio client tunnel / direct:           %9.4f\n", tunnel / direct);
  std::printf("ab, 2000 requests of a 1 KiB file, concurrency 8\n");
  std::printf("  direct:                                 %9.1f requests/s\n", directRps);
  std::printf("  client tunnel:                          %9.1f requests/s\n", tunnelRps);
  std::printf("  HTTP proxy (ab -X):                     %9.1f requests/s\n", proxyRps);
  std::printf("  ratio HTTP proxy / client tunnel:       %9.4f\n", proxyRps / tunnelRps);
  std::printf("  ratio client tunnel / direct:           %9.4f\n", tunnelRps / directRps);
  if (forwarded && viaMicrosocks) {
    std::printf("curl of the 100 MiB file through microsocks\n");
    std::printf("  straight through microsocks:            %9.1f MB/s\n", viaMicrosocks);
    std::printf("  SOCKS proxy forwarding to it:           %9.1f MB/s\n", forwarded);
    std::printf("  ratio forwarded / straight:             %9.4f\n", forwarded / viaMicrosocks);
  }
  return 0;
}

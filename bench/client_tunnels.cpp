// curl downloads a 100 MiB file from nginx on loopback through a client tunnel and a server
// tunnel (two destinations in one process joined by the streaming tests' pipe: zero-hop
// stand-in tunnels, garlic-encrypted, no loss), against curl straight from the same nginx in
// the same run.

#include <chrono>
#include <cstdio>
#include <string>

#include "EndToEndTestUtil.h"
#include "util/Log.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  using namespace e2etest;
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  for (const char* prog : {"nginx", "curl", "cmp"})
    if (!HaveProgram(prog)) {
      std::fprintf(stderr, "client_tunnels: %s is not installed\n", prog);
      return 1;
    }
  const size_t size = size_t(100) << 20;
  Nginx nginx;
  if (!nginx.Ready()) {
    std::fprintf(stderr, "client_tunnels: nginx did not start\n%s", nginx.ErrorLog().c_str());
    return 1;
  }
  MakeRandomFile(nginx.Www("100m"), size);
  TempDir out("bench");
  const std::string get = "curl -s --max-time 300 -o " + (out / "got") + " http://127.0.0.1:";

  // the best of three direct downloads
  double direct = 0;
  for (int i = 0; i < 3; i++) {
    const auto start = std::chrono::steady_clock::now();
    if (zorv_test::RunCommand(get + std::to_string(nginx.Port()) + "/100m", 300) != 0) {
      std::fprintf(stderr, "client_tunnels: direct download failed\n");
      return 1;
    }
    direct = std::max(direct, double(size) / Seconds(start) / 1e6);
  }

  double tunnel = 0;
  {
    TunnelNet net;
    auto server = net.AddServer(
        std::make_shared<i2p::client::I2PServerTunnelHTTP>("web", "127.0.0.1", nginx.Port(), net.p.b, "", 0, false, true));
    uint16_t port = 0;
    net.AddClientTunnel(net.p.a, net.p.b, port);
    for (int i = 0; i < 2; i++) {
      std::filesystem::remove(out / "got");
      const auto start = std::chrono::steady_clock::now();
      const int rc = net.Run(get + std::to_string(port) + "/100m", 300);
      const double s = Seconds(start);
      if (rc != 0 || zorv_test::RunCommand("cmp -s " + (out / "got") + " " + nginx.Www("100m")) != 0) {
        std::fprintf(stderr, "client_tunnels: download through the tunnels failed (curl %d)\n", rc);
        return 1;
      }
      tunnel = std::max(tunnel, double(size) / s / 1e6);
    }
  }
  std::printf("curl download of a 100 MiB file from nginx on loopback\n");
  std::printf("  direct:                                        %9.1f MB/s\n", direct);
  std::printf("  client tunnel -> server tunnel (zero hops):    %9.1f MB/s\n", tunnel);
  std::printf("  ratio tunnels / direct:                        %9.4f\n", tunnel / direct);
  return 0;
}

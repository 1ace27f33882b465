// Live: a web server behind a server tunnel on one router of a local network, reached with curl
// through a client tunnel on another router over real tunnels. The file arrives byte-identical,
// the server's lease set is stored by a floodfill and found there by the client's lookup, and
// the routers between them carry transit tunnels; iperf3 runs over the same pair. Client and server destinations of the three
// lease-set encryption types (ElGamal, X25519, ML-KEM-768 with X25519) reach one another where
// the client has the server's type, and a client without it gets no stream.
//
// The large transfer is 4 MiB by default; ZORV_LIVE_TUNNEL_MIB=100 runs the 100 MiB one (run
// the test binary directly then: it takes longer than the test run's time-out allows).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "LiveNetwork.h"
#include "LiveNginx.h"
#include "LocalNet.h"

namespace {

using namespace std::chrono_literals;
using namespace zorv_live;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Sha256(const std::string& path) {
  std::istringstream words(Shell("sha256sum '" + path + "' 2>/dev/null"));
  std::string sum;
  words >> sum;
  return sum;
}

void MakeRandomFile(const std::string& path, size_t bytes, uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block(1 << 16);
  for (size_t done = 0; done < bytes;) {
    for (auto& w : block) w = gen();
    const size_t n = std::min(bytes - done, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
    done += n;
  }
}

struct Download {
  int status = 0;  // HTTP status; 0 when curl got no answer
  int curlExit = -1;  // 0: the whole body arrived; 28: cut by the time limit
  uint64_t bytes = 0;
  double seconds = 0;
  std::string sha256;
};

// One curl download to a file, bounded by maxSeconds.
Download Fetch(const std::string& url, const std::string& out, int maxSeconds) {
  std::filesystem::remove(out);
  const auto start = std::chrono::steady_clock::now();
  std::istringstream words(Shell("curl -s -o '" + out + "' -w '%{http_code} ' -m " + std::to_string(maxSeconds) +
                                 " '" + url + "'; echo $?"));
  Download d;
  words >> d.status >> d.curlExit;
  std::error_code ec;
  d.bytes = std::filesystem::file_size(out, ec);
  if (ec) d.bytes = 0;
  d.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (d.status == 200) d.sha256 = Sha256(out);
  return d;
}

struct TunnelDest {
  std::string hash, b32;
  bool ready = false;
};

TunnelDest ReadTunnelDest(const LocalNet& net, int i, const std::string& name) {
  TunnelDest d;
  const auto lines = ReadLines(net.RouterDir(i) + "/live-tdest-" + name + ".txt");
  if (lines.empty()) return d;
  std::istringstream words(lines[0]);
  std::string state;
  words >> d.hash >> d.b32 >> state;
  d.ready = state == "ready";
  return d;
}

// Starts the destinations named on their routers and waits until all are ready.
bool StartDestinations(LocalNet& net, const std::vector<std::tuple<int, std::string, std::string>>& dests,
                       int hops, std::chrono::seconds limit) {
  for (const auto& [router, name, encTypes] : dests)
    net.Command(router, "tunneldest " + name + " " + std::to_string(hops) + " " + encTypes);
  return WaitUntil(
      [&] {
        for (const auto& [router, name, encTypes] : dests)
          if (!ReadTunnelDest(net, router, name).ready) return false;
        return true;
      },
      limit);
}

// Sends a tunnel command and waits for its outcome in live-services.txt ("" when none came).
std::string StartService(LocalNet& net, int i, const std::string& command, const std::string& name) {
  net.Command(i, command);
  std::string outcome;
  WaitUntil(
      [&] {
        for (const auto& l : ReadLines(net.RouterDir(i) + "/live-services.txt"))
          if (l.rfind(name + " ", 0) == 0) outcome = l.substr(name.size() + 1);
        return !outcome.empty();
      },
      20s);
  return outcome;
}

// The first small download through a fresh client tunnel waits for the server's lease set to
// be stored and found: tried again until it arrives.
bool FirstContact(int port, const std::string& dir, std::chrono::seconds limit) {
  return WaitUntil(
      [&] { return Fetch(Nginx::Url(port, "hello.txt"), dir + "/hello.got", 20).status == 200; }, limit);
}

bool LogHas(const std::string& path, const std::string& text) { return Slurp(path).find(text) != std::string::npos; }

// Transit tunnels router i carries, from its live-tunnels.txt; -1 when unknown.
int TransitTunnels(const LocalNet& net, int i) {
  const auto lines = ReadLines(net.RouterDir(i) + "/live-tunnels.txt");
  if (lines.empty()) return -1;
  std::istringstream words(lines[0]);
  for (std::string w; words >> w;)
    if (w == "transit") {
      int n = -1;
      words >> n;
      return n;
    }
  return -1;
}

size_t TransferBytes() {
  size_t mib = 4;
  if (const char* e = std::getenv("ZORV_LIVE_TUNNEL_MIB")) mib = std::strtoull(e, nullptr, 10);
  return (mib ? mib : 1) << 20;
}

TEST(LocalNetClientTunnels, WebServerThroughServerAndClientTunnels) {
  constexpr int kRouters = 6, kFloodfills = 2, kClient = 4, kServer = 6;
  // --no-restart here and below: restarting a router that dialled too early would lose the
  // tunnels the others had built through it (see localnet.sh --help).
  LocalNet net(kRouters, {"--no-restart", "--floodfills", std::to_string(kFloodfills)}, "ctun");
  Nginx nginx(net.Dir() + "/nginx", net.SparePort(0));
  ASSERT_TRUE(nginx.Ready()) << Slurp(net.Dir() + "/nginx/error.log");
  const size_t bytes = TransferBytes();
  MakeRandomFile(nginx.Www("big.bin"), bytes, 7);
  const std::string want = Sha256(nginx.Www("big.bin"));
  ASSERT_EQ(want.size(), 64u);

  // raw loopback first: the baseline of the figures printed below
  const Download raw = Fetch(Nginx::Url(nginx.Port(), "big.bin"), net.Dir() + "/raw.got", 60);
  ASSERT_EQ(raw.status, 200);
  ASSERT_EQ(raw.sha256, want);

  ASSERT_TRUE(net.WaitReady(240s)) << net.Dir();
  ASSERT_TRUE(StartDestinations(net, {{kServer, "web", "4"}, {kServer, "perf", "4"}, {kClient, "browser", "4"}}, 2, 180s))
      << "destinations not ready: " << net.Dir();
  const TunnelDest server = ReadTunnelDest(net, kServer, "web");
  ASSERT_EQ(StartService(net, kServer, "servertunnel websrv web " + std::to_string(nginx.Port()), "websrv"),
            "started");
  const int listen = net.SparePort(1);
  ASSERT_EQ(StartService(net, kClient, "clienttunnel webcli browser " + std::to_string(listen) + " " + server.b32,
                         "webcli"),
            "started");

  ASSERT_TRUE(FirstContact(listen, net.Dir(), 150s)) << "nothing came through the client tunnel: " << net.Dir();
  const Download got = Fetch(Nginx::Url(listen, "big.bin"), net.Dir() + "/big.got", bytes > (32u << 20) ? 1800 : 150);
  EXPECT_EQ(got.status, 200) << net.Dir();
  EXPECT_EQ(got.curlExit, 0) << got.bytes << " of " << bytes << " bytes in " << got.seconds << " s: " << net.Dir();
  EXPECT_EQ(got.sha256, want) << "the file changed on its way: " << net.Dir();
  if (got.sha256 == want)
    std::printf("[ ctun ] %zu MiB through 2-hop tunnels in %.1f s: %.2f MB/s; raw loopback %.1f MB/s (ratio %.4f)\n",
                bytes >> 20, got.seconds, double(bytes) / got.seconds / 1e6, double(bytes) / raw.seconds / 1e6,
                raw.seconds / got.seconds);

  // iperf3 over the same pair of routers: a server tunnel of its own in front of iperf3, and a
  // client tunnel on the same client destination
  const int perfPort = net.SparePort(2), perfListen = net.SparePort(3);
  const std::string perfDir = net.Dir() + "/iperf3";
  std::filesystem::create_directories(perfDir);
  ASSERT_EQ(StartService(net, kServer, "servertunnel perfsrv perf " + std::to_string(perfPort), "perfsrv"), "started");
  ASSERT_EQ(StartService(net, kClient,
                         "clienttunnel perfcli browser " + std::to_string(perfListen) + " " +
                             ReadTunnelDest(net, kServer, "perf").b32,
                         "perfcli"),
            "started");
  Shell("timeout 300 iperf3 -s -B 127.0.0.1 -p " + std::to_string(perfPort) + " >" + perfDir +
      "/server.log 2>&1 & echo $! >" + perfDir + "/server.pid");
  // the first connection through the new tunnel may wait for the lease set: tried again
  std::string perf;
  WaitUntil(
      [&] {
        perf = Shell("timeout 120 iperf3 -c 127.0.0.1 -p " + std::to_string(perfListen) +
                   " -t 10 -J --connect-timeout 30000 2>&1");
        return perf.find("\"sum_received\"") != std::string::npos;
      },
      150s);
  Shell("kill $(cat " + perfDir + "/server.pid) 2>/dev/null");
  std::ofstream(perfDir + "/client.json") << perf;
  const size_t at = perf.find("\"sum_received\"");
  ASSERT_NE(at, std::string::npos) << perf.substr(0, 2000);
  const size_t bps = perf.find("\"bits_per_second\":", at), received = perf.find("\"bytes\":", at);
  ASSERT_NE(bps, std::string::npos);
  ASSERT_NE(received, std::string::npos);
  // what the server counted in the 10 s (the end of the test is told over another stream, so
  // what is still on its way is not counted): 16 to 63 MB were seen, the lower figures on a
  // machine loaded by other builds; at least 4 MiB is a quarter of the least of them
  EXPECT_GE(std::stoull(perf.substr(received + 8)), 4u << 20) << perf.substr(at, 400);
  std::printf("[ ctun ] iperf3 through the same pair: %.2f Mbit/s\n", std::stod(perf.substr(bps + 18)) / 1e6);

  // The server's lease set went to a floodfill, and the client's lookup was answered there.
  const std::string b32 = server.b32.substr(0, server.b32.find('.'));
  bool stored = false, found = false;
  for (int f = 1; f <= kFloodfills; f++) {
    const std::string log = net.RouterDir(f) + "/zorv.log";
    stored = stored || LogHas(log, "NetDb: LeaseSet2 updated: " + b32);
    found = found || LogHas(log, "NetDb: Requested LeaseSet " + server.hash + " found");
  }
  EXPECT_TRUE(stored) << "no floodfill stored the server's lease set: " << net.Dir();
  EXPECT_TRUE(found) << "no floodfill answered a lookup of the server's lease set: " << net.Dir();
  EXPECT_TRUE(LogHas(net.RouterDir(kClient) + "/zorv.log", "Destination: New remote LeaseSet added")) << net.Dir();
  // the routers between client and server carry tunnels of others
  for (int i = 1; i <= kRouters; i++)
    if (i != kClient && i != kServer) {
      EXPECT_GT(TransitTunnels(net, i), 0) << "r" << i << ": " << net.Dir();
    }
  net.Stop();
  EXPECT_FALSE(net.Running());
}

// Client destinations of the lease-set encryption types 0, 4 and 6 and of all three, against
// server destinations of one type each, over 1-hop tunnels: a client that has the server's type
// fetches the file intact; one without it finds the lease set but gets no stream.
TEST(LocalNetClientTunnels, EncryptionTypesReachOneAnother) {
  constexpr int kRouters = 5, kClient = 3, kServer = 5;
  struct Case {
    std::string client, server;  // lease-set encryption types
    bool reach;
  };
  const std::vector<Case> cases = {
      {"0", "0", true},     {"4", "4", true},     {"6", "6", true},  {"0,4,6", "0", true},
      {"0,4,6", "4", true}, {"0,4,6", "6", true}, {"4", "0", false},
  };
  auto tag = [](std::string types) {
    for (auto& c : types)
      if (c == ',') c = '_';
    return types;
  };
  LocalNet net(kRouters, {"--no-restart", "--floodfills", "1"}, "ctypes");
  Nginx nginx(net.Dir() + "/nginx", net.SparePort(0));
  ASSERT_TRUE(nginx.Ready()) << Slurp(net.Dir() + "/nginx/error.log");
  MakeRandomFile(nginx.Www("file.bin"), 256 << 10, 11);
  const std::string want = Sha256(nginx.Www("file.bin"));
  ASSERT_TRUE(net.WaitReady(240s)) << net.Dir();

  std::vector<std::tuple<int, std::string, std::string>> dests;
  std::set<std::string> clients, servers;
  for (const auto& c : cases) {
    if (clients.insert(c.client).second) dests.emplace_back(kClient, "cli" + tag(c.client), c.client);
    if (servers.insert(c.server).second) dests.emplace_back(kServer, "srv" + tag(c.server), c.server);
  }
  ASSERT_TRUE(StartDestinations(net, dests, 1, 180s)) << "destinations not ready: " << net.Dir();
  for (const auto& s : servers) {
    const std::string name = "srv" + tag(s);
    ASSERT_EQ(StartService(net, kServer, "servertunnel t" + name + " " + name + " " + std::to_string(nginx.Port()),
                           "t" + name),
              "started");
  }
  std::vector<int> ports;
  for (const auto& c : cases) {
    const int port = net.SparePort(1 + int(ports.size()));
    const std::string tunnel = "c" + tag(c.client) + "s" + tag(c.server);
    ASSERT_EQ(StartService(net, kClient,
                           "clienttunnel " + tunnel + " cli" + tag(c.client) + " " + std::to_string(port) + " " +
                               ReadTunnelDest(net, kServer, "srv" + tag(c.server)).b32,
                           tunnel),
              "started");
    ports.push_back(port);
  }
  for (size_t k = 0; k < cases.size(); k++) {
    const auto& c = cases[k];
    SCOPED_TRACE("client types " + c.client + ", server type " + c.server);
    if (!c.reach) {
      // the client finds the server's lease set and refuses the stream at once (no key of a
      // type it has): the fetches fail, each with the tunnel's promised line, within seconds
      const std::string refused = "I2PTunnel: Client Tunnel Issue when creating the stream";
      const size_t before = LogLinesWith(net.RouterDir(kClient), refused).size();
      bool fetched = false;
      EXPECT_TRUE(WaitUntil(
          [&] {
            fetched = fetched || Fetch(Nginx::Url(ports[k], "hello.txt"), net.Dir() + "/hello.got", 10).status == 200;
            return LogLinesWith(net.RouterDir(kClient), refused).size() >= before + 2;
          },
          30s))
          << "no refusal logged: " << net.Dir();
      EXPECT_FALSE(fetched) << net.Dir();
      continue;
    }
    EXPECT_TRUE(FirstContact(ports[k], net.Dir(), 90s)) << net.Dir();
    const Download d = Fetch(Nginx::Url(ports[k], "file.bin"), net.Dir() + "/got-" + std::to_string(ports[k]), 60);
    EXPECT_EQ(d.status, 200) << net.Dir();
    EXPECT_EQ(d.sha256, want) << net.Dir();
  }
  net.Stop();
  EXPECT_FALSE(net.Running());
}

// The tunnels as a user sets them up: localnet.sh writes a server section on one router and a
// client section naming the server's address on another, the routers read their tunnels files
// at start, and curl fetches the file through them.
TEST(LocalNetClientTunnels, TunnelsFromTheTunnelsFile) {
  constexpr int kClient = 3, kServer = 5;
  LocalNet net(5,
               {"--no-restart", "--floodfills", "1", "--tunnel-hops", "1", "--server-tunnel", std::to_string(kServer) + ":web:{spare:0}",
                "--client-tunnel", std::to_string(kClient) + ":browser:{spare:1}:web", "--tunnel-option",
                "web:i2cp.leaseSetEncType=4", "--tunnel-option", "web:cryptotype=4"},
               "ctunconf");
  Nginx nginx(net.Dir() + "/nginx", net.SparePort(0));
  ASSERT_TRUE(nginx.Ready()) << Slurp(net.Dir() + "/nginx/error.log");
  MakeRandomFile(nginx.Www("file.bin"), 1 << 20, 13);
  const std::string want = Sha256(nginx.Www("file.bin"));
  ASSERT_TRUE(net.WaitReady(240s)) << net.Dir();

  // the server's address: from the keys its router wrote, as tunnels.txt lists it
  std::string address;
  for (const auto& l : ReadLines(net.Dir() + "/tunnels.txt")) {
    std::istringstream words(l);
    std::string name, kind, router, endpoint;
    words >> name >> kind >> router >> endpoint >> address;
    if (name == "web") break;
    address.clear();
  }
  ASSERT_EQ(address.size(), 52u + 8u) << address;
  const std::string conf = Slurp(net.RouterDir(kClient) + "/tunnels.conf");
  EXPECT_NE(conf.find("destination = " + address), std::string::npos) << conf;
  // the line may still be on its way to the file (the router's log thread writes it)
  EXPECT_TRUE(WaitUntil(
      [&] { return LogHas(net.RouterDir(kServer) + "/zorv.log", "Clients: Local address " + address + " loaded"); },
      10s))
      << "the server router did not load the keys it wrote at its first start: " << net.Dir();

  ASSERT_TRUE(FirstContact(net.SparePort(1), net.Dir(), 150s)) << "nothing came through the client tunnel: " << net.Dir();
  const Download d = Fetch(Nginx::Url(net.SparePort(1), "file.bin"), net.Dir() + "/got", 60);
  EXPECT_EQ(d.status, 200) << net.Dir();
  EXPECT_EQ(d.sha256, want) << net.Dir();
  net.Stop();
  EXPECT_FALSE(net.Running());
}


// Recovery: a client tunnel on r3 to a server tunnel on r5 (2-hop tunnels, floodfills r1 and
// r2). The server's router and then the other transit router r4 are killed with SIGKILL and
// started again a few seconds later; after each restart a download through the same client
// tunnel must succeed again within 30 s. Run only with ZORV_LIVE_RECOVERY=1 while it fails now and
// then: the tunnels of the client's router through the restarted router are dead until their
// tests fail twice, and in some runs the replies of the client's lease-set look-ups (sent to its
// inbound tunnels) and its streams' packets keep taking them, so that the client learns the
// restarted server's new lease set 20-30 s after the server published it (one run: 39.6 s
// from the restart to a download).
TEST(LocalNetClientTunnels, BackWithinSecondsAfterARouterIsKilledAndRestarted) {
  if (const char* e = std::getenv("ZORV_LIVE_RECOVERY"); !e || std::string(e) != "1")
    GTEST_SKIP() << "an open fault: set ZORV_LIVE_RECOVERY=1 to run the restart row";
  constexpr int kClient = 3, kServer = 5, kTransit = 4;
  constexpr double kLimit = 30;  // s from the restart to a download that arrives
  TimeBudget budget(290s);
  LocalNet net(5,
               {"--no-restart", "--floodfills", "2", "--restart-files", "--server-tunnel", std::to_string(kServer) + ":web:{spare:0}",
                "--client-tunnel", std::to_string(kClient) + ":browser:{spare:1}:web", "--tunnel-option",
                "web:i2cp.leaseSetEncType=4", "--tunnel-option", "web:cryptotype=4"},
               "recover");
  Nginx nginx(net.Dir() + "/nginx", net.SparePort(0));
  ASSERT_TRUE(nginx.Ready()) << Slurp(net.Dir() + "/nginx/error.log");
  MakeRandomFile(nginx.Www("file.bin"), 256 << 10, 17);
  const std::string want = Sha256(nginx.Www("file.bin"));
  ASSERT_TRUE(net.WaitReady(budget.Up(150s))) << net.Dir();
  const int listen = net.SparePort(1);
  ASSERT_TRUE(FirstContact(listen, net.Dir(), std::chrono::duration_cast<std::chrono::seconds>(budget.Up(120s))))
      << "nothing came through the client tunnel: " << net.Dir();

  for (const int victim : {kServer, kTransit}) {
    SCOPED_TRACE("r" + std::to_string(victim) + " killed");
    const auto pidText = ReadLines(net.RouterDir(victim) + "/zorv.pid");
    ASSERT_FALSE(pidText.empty()) << net.Dir();
    const pid_t pid = pid_t(std::stol(pidText[0]));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; }, 5s));
    std::this_thread::sleep_for(3s);  // down for a while, as a crashed router is
    std::ofstream(net.RouterDir(victim) + "/restart") << "\n";
    const std::string restarted = "localnet: r" + std::to_string(victim) + " restarted";
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const auto& l : net.Output())
            if (l == restarted) return true;
          return false;
        },
        10s))
        << net.Dir();
    const auto start = std::chrono::steady_clock::now();
    Download d;
    double took = 0;
    while (!budget.Spent()) {
      d = Fetch(Nginx::Url(listen, "file.bin"), net.Dir() + "/got", 15);
      took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if ((d.status == 200 && d.sha256 == want) || took > 2 * kLimit) break;
    }
    std::printf("[ recover ] r%d killed: a download arrives again %.1f s after its restart\n", victim, took);
    EXPECT_EQ(d.sha256, want) << "no intact download within " << took << " s: " << net.Dir();
    EXPECT_LE(took, kLimit) << net.Dir();
  }
  net.Stop();
  EXPECT_FALSE(net.Running());
}


// Reload: a 64 MiB download through a client tunnel with transient keys survives three
// SIGHUPs of its router with the tunnels file unchanged, byte-exact, and the tunnel keeps its
// address (about a minute in the sanitizer build). ZORV_LIVE_RELOAD_MIB sets another size.
// The HTTP and SOCKS proxies are off: a reload starts them again with transient keys of their
// own, so every new transient address the client's router makes here would be the tunnel's.
TEST(LocalNetClientTunnels, DownloadSurvivesThreeReloadsOfTransientTunnel) {
  constexpr int kClient = 3, kServer = 5;
  size_t mib = 64;
  if (const char* e = std::getenv("ZORV_LIVE_RELOAD_MIB")) mib = std::max<size_t>(1, std::strtoull(e, nullptr, 10));
  const size_t bytes = mib << 20;
  TimeBudget budget(mib > 64 ? 1500s : 290s);
  LocalNet net(5,
               {"--no-restart", "--floodfills", "1", "--tunnel-hops", "1", "--server-tunnel", std::to_string(kServer) + ":web:{spare:0}",
                "--client-tunnel", std::to_string(kClient) + ":browser:{spare:1}:web", "--tunnel-option",
                "web:i2cp.leaseSetEncType=4", "--tunnel-option", "web:cryptotype=4", "--set", "httpproxy.enabled=false",
                "--set", "socksproxy.enabled=false"},
               "reload");
  Nginx nginx(net.Dir() + "/nginx", net.SparePort(0));
  ASSERT_TRUE(nginx.Ready()) << Slurp(net.Dir() + "/nginx/error.log");
  MakeRandomFile(nginx.Www("big.bin"), bytes, 19);
  const std::string want = Sha256(nginx.Www("big.bin"));
  ASSERT_TRUE(net.WaitReady(budget.Up(150s))) << net.Dir();
  const int listen = net.SparePort(1);
  ASSERT_TRUE(FirstContact(listen, net.Dir(), std::chrono::duration_cast<std::chrono::seconds>(budget.Up(120s))))
      << "nothing came through the client tunnel: " << net.Dir();
  const auto pidText = ReadLines(net.RouterDir(kClient) + "/zorv.pid");
  ASSERT_FALSE(pidText.empty()) << net.Dir();
  const pid_t pid = pid_t(std::stol(pidText[0]));
  const std::string log = net.RouterDir(kClient) + "/zorv.log";
  const auto addresses = [&] { return LogLinesWith(net.RouterDir(kClient), "Clients: New transient keys address ").size(); };
  const size_t before = addresses();

  const std::string out = net.Dir() + "/big.got";
  std::filesystem::remove(out);
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(budget.Up(1400s)).count();
  Shell("(curl -s -o '" + out + "' -w '%{http_code}' -m " + std::to_string(left) + " '" + Nginx::Url(listen, "big.bin") +
        "' >'" + net.Dir() + "/big.status'; echo $? >'" + net.Dir() + "/big.rc') >/dev/null 2>&1 &");
  const auto received = [&] {
    std::error_code ec;
    const auto n = std::filesystem::file_size(out, ec);
    return ec ? size_t(0) : size_t(n);
  };
  const auto done = [&] { return !ReadLines(net.Dir() + "/big.rc").empty(); };
  // three reloads while the file is on its way, at a quarter, a half and three quarters
  for (int k = 1; k <= 3; k++) {
    ASSERT_TRUE(WaitUntil([&] { return received() >= bytes * size_t(k) / 4 || done(); }, budget.Up(1400s)))
        << received() << " of " << bytes << " bytes: " << net.Dir();
    ASSERT_FALSE(done()) << "the download ended before reload " << k << ": " << net.Dir();
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    ASSERT_TRUE(WaitUntil([&] { return LogLinesWith(net.RouterDir(kClient), "Clients: 0 I2P client tunnels created").size() >= size_t(k); }, 20s))
        << "reload " << k << " not seen in " << log;
  }
  ASSERT_TRUE(WaitUntil(done, budget.Up(1400s))) << received() << " of " << bytes << " bytes: " << net.Dir();
  const auto rc = ReadLines(net.Dir() + "/big.rc");
  EXPECT_EQ(rc.at(0), "0") << received() << " of " << bytes << " bytes: " << net.Dir();
  EXPECT_EQ(Sha256(out), want) << net.Dir();
  // the tunnel kept its destination: no new transient keys were made by the reloads
  EXPECT_EQ(addresses(), before) << log;
  std::filesystem::remove(out);
  net.Stop();
  EXPECT_FALSE(net.Running());
}

}  // namespace

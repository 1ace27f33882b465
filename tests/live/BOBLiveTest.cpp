// Live: BOB on routers of a local network of four (router 1 the floodfill, nginx behind the
// server tunnel "site" on router 4, known to every router as site.i2p). python3-txi2p-tahoe's
// BOB client endpoint on router 2 reaches an echo behind its BOB server endpoint on router 3,
// 1 MiB both ways; plain BOB tunnels on router 2 carry nc's HTTP request by .b32.i2p to
// nginx, listening on 127.0.0.1 only when no in-host was given; BOB's SOCKS and HTTP proxy
// tunnels carry curl to site.i2p, and a download through one goes on across a SIGHUP reload;
// lookup and ping of the site answer.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../common/ChildProcess.h"
#include "BOBLive.h"
#include "LiveNetwork.h"
#include "LiveNginx.h"
#include "LocalNet.h"

namespace {

using namespace std::chrono_literals;
using namespace zorv_live;

constexpr int kClient = 2, kServer = 3, kSite = 4;

// A BOB tunnel with 1-hop tunnels, on a connection of its own (a started tunnel keeps its
// connection's session active): nick, fresh keys, then the extra commands and start; every
// reply an OK line. The reply that was not, or "".
std::string MakeTunnel(const std::string& endpoint, const std::string& nick, const std::vector<std::string>& extra) {
  BobLines bob(endpoint);
  if (bob.Line() != "BOB 00.00.10" || bob.Line() != "OK") return "no greeting";
  std::vector<std::string> commands = {"setnick " + nick, "newkeys", "option inbound.length=1",
                                       "option outbound.length=1"};
  commands.insert(commands.end(), extra.begin(), extra.end());
  commands.push_back("start");
  commands.push_back("quit");
  for (const auto& c : commands) {
    const std::string reply = bob.Command(c);
    if (reply.rfind("OK", 0) != 0) return c + ": " + reply;
  }
  return "";
}

TEST(BOBLive, TxI2PEchoPlainAndProxyTunnelsLookupsAndReload) {
  if (std::system("/usr/bin/python3 -c 'import txi2p.bob' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-txi2p-tahoe is not installed";
  if (zorv_test::RunCommand("command -v nginx && command -v nc", 5) != 0) GTEST_SKIP() << "nginx or nc missing";
  TimeBudget budget(240s);  // and up to 40 s for the network to stop
  std::vector<std::string> args = {"--no-restart", "--floodfills", "1", "--tunnel-hops", "1", "--server-tunnel",
                                   std::to_string(kSite) + ":site:{spare:0}", "--host", "site.i2p:site"};
  for (const char* kv : {"bob.enabled=true", "shareddest.inbound.length=1", "shareddest.outbound.length=1",
                         "httpproxy.enabled=false", "socksproxy.enabled=false"}) {
    args.push_back("--set");
    args.push_back(kv);
  }
  LocalNet net(4, args, "bob", false);
  const std::string www = net.Dir() + "/nginx";
  Nginx nginx(www, net.SparePort(0));
  ASSERT_TRUE(nginx.Ready()) << www;
  ASSERT_EQ(zorv_test::RunCommand("head -c 16777216 /dev/urandom > " + nginx.Www("16m"), 20), 0);
  ASSERT_TRUE(net.WaitReady(budget.Up(120s))) << net.Dir();
  const std::string bobClient = ServiceOf(net, kClient, "bob"), bobServer = ServiceOf(net, kServer, "bob");
  const std::string siteB32 = ServerTunnelAddress(net, "site");
  ASSERT_EQ(siteB32.size(), 60u) << net.Dir();

  // txi2p's endpoints, beside the rows below
  const std::string echoLog = net.Dir() + "/txi2p-echo.log";
  zorv_test::ChildProcess echo({"/usr/bin/python3", std::string(ZORV_SOURCE_DIR) + "/tests/live/BOBLiveEcho.py",
                                std::to_string(PortOf(bobClient)), std::to_string(net.SparePort(1)),
                                std::to_string(PortOf(bobServer)), std::to_string(net.SparePort(11)),
                                HostOf(bobClient) + "," + HostOf(bobServer), net.Dir() + "/echo-server.keys"},
                               echoLog);

  BobLines bob(bobClient);
  ASSERT_TRUE(bob.Ok()) << bobClient;
  ASSERT_EQ(bob.Line(), "BOB 00.00.10");
  ASSERT_EQ(bob.Line(), "OK");
  const int plainPort = net.SparePort(12), socksPort = net.SparePort(13), httpPort = net.SparePort(14);
  ASSERT_EQ(MakeTunnel(bobClient, "plain", {"inport " + std::to_string(plainPort)}), "");
  ASSERT_EQ(MakeTunnel(bobClient, "socks", {"settunneltype socks", "inport " + std::to_string(socksPort)}), "");
  ASSERT_EQ(MakeTunnel(bobClient, "http", {"settunneltype httpproxy", "inport " + std::to_string(httpPort)}), "");

  // no in-host: the listener is on 127.0.0.1 only, not on the router's own address
  const std::string routerHost = HostOf(bobClient);
  ASSERT_NE(routerHost, "127.0.0.1");
  const int other = Dial(routerHost + ":" + std::to_string(plainPort), 2000);
  EXPECT_LT(other, 0) << "the tunnel listens on " << routerHost;
  if (other >= 0) close(other);

  // nc: the .b32.i2p line, CR LF and the request at once; tried until the site's lease set
  // and the tunnels are there. nc's input stays open until the reply had time to come: the
  // tunnel ends the stream when the local side closes or half-closes.
  const std::string plain = "127.0.0.1:" + std::to_string(plainPort);
  const std::string ncCommand = "(printf '%s\\r\\nGET /hello.txt HTTP/1.0\\r\\n\\r\\n' " + siteB32 +
                                "; sleep 12) | timeout 15 nc 127.0.0.1 " + std::to_string(plainPort);
  std::string page;
  EXPECT_TRUE(WaitUntil(
      [&] {
        page = Shell(ncCommand);
        return page.find("hello through the tunnels") != std::string::npos;
      },
      budget.Up(120s)))
      << page << "\n" << net.Dir();
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK", 0), 0u) << page;
  // 1024 bytes without a newline: closed
  std::mt19937 rng(7);
  EXPECT_TRUE(SendAndSeeClosed(plain, RandomBytes(1024, rng, false)));

  // curl through the SOCKS and the HTTP proxy tunnels
  const std::string got = net.Dir() + "/got";
  for (const auto& how : {"--socks5-hostname 127.0.0.1:" + std::to_string(socksPort),
                          "-x http://127.0.0.1:" + std::to_string(httpPort)}) {
    SCOPED_TRACE(how);
    const std::string curl = "curl -sS -f --max-time 40 -o " + got + " " + how + " http://site.i2p/hello.txt 2>>" +
                             net.Dir() + "/curl.err";
    EXPECT_TRUE(WaitUntil([&] { return zorv_test::RunCommand(curl, 45) == 0; }, budget.Up(90s)))
        << Shell("cat " + net.Dir() + "/curl.err");
    EXPECT_EQ(Shell("cat " + got), "hello through the tunnels\n");
  }

  // lookup and ping of the site through the channel (the shared destination's lookups fail
  // while it has no tunnels: tried again)
  std::string lookup, pong;
  EXPECT_TRUE(WaitUntil([&] { return (lookup = bob.Command("lookup site.i2p")).rfind("OK ", 0) == 0; },
                        budget.Up(60s)))
      << lookup;
  EXPECT_GE(lookup.size(), 3u + 516u) << lookup;
  EXPECT_TRUE(WaitUntil([&] { return (pong = bob.Command("ping site.i2p")).rfind("OK pong from ", 0) == 0; },
                        budget.Up(60s)))
      << pong;
  EXPECT_EQ(pong.rfind("OK pong from " + siteB32 + ": time=", 0), 0u) << pong;

  // a download through the HTTP proxy tunnel across a reload of its router. curl's rate limit
  // takes a first burst of what the sockets hold (several MiB on loopback) and paces the rest,
  // so 16 MiB at 1 MiB/s last about 16 s. A download that ended before its first mebibyte was
  // seen (so before any reload) is tried again, at most three times; one must carry the reload.
  const std::string big = net.Dir() + "/16m.got";
  bool reloadedDuring = false;
  for (int attempt = 1; attempt <= 3 && !reloadedDuring; attempt++) {
    std::filesystem::remove(big);
    std::atomic<int> rc{-1};
    ASSERT_FALSE(budget.Spent()) << net.Dir();
    const auto seconds = std::to_string(std::max<long>(40, std::min<long>(100, budget.Up(100s).count() / 1000)));
    std::thread download([&] {
      rc = zorv_test::RunCommand("curl -sS -f --max-time " + seconds + " --limit-rate 1M -o " + big +
                                     " -x http://127.0.0.1:" + std::to_string(httpPort) + " http://site.i2p/16m 2>>" +
                                     net.Dir() + "/curl.err",
                                 std::stoi(seconds) + 5);
    });
    const auto received = [&] {
      std::error_code ec;
      const auto n = std::filesystem::file_size(big, ec);
      return ec ? uintmax_t(0) : n;
    };
    EXPECT_TRUE(WaitUntil([&] { return received() >= (1u << 20) || rc >= 0; }, budget.Up(60s)));
    if (rc >= 0) {
      download.join();
      std::printf("download %d ended before the reload: %ju bytes, curl status %d\n", attempt, received(),
                  rc.load());
      continue;
    }
    reloadedDuring = true;
    ASSERT_EQ(kill(RouterPid(net, kClient), SIGHUP), 0);
    EXPECT_TRUE(WaitUntil([&] { return !LogLinesWith(net.RouterDir(kClient), "Daemon: Got SIGHUP").empty(); }, 10s));
    download.join();
    EXPECT_EQ(rc, 0) << Shell("cat " + net.Dir() + "/curl.err");
    EXPECT_EQ(zorv_test::RunCommand("cmp -s " + nginx.Www("16m") + " " + big, 10), 0);
  }
  EXPECT_TRUE(reloadedDuring) << "every download ended before its reload";
  // the tunnels are still there (a proxy tunnel's destination never counts as running) and
  // still carry
  EXPECT_EQ(bob.Command("status http"),
            "OK DATA NICKNAME: http STARTING: true RUNNING: false STOPPING: false KEYS: true QUIET: false INPORT: " +
                std::to_string(httpPort) +
                " INHOST: not_set OUTPORT: not_set OUTHOST: not_set PROXYTYPE: HTTPPROXY PROXYSTART: true");
  EXPECT_EQ(bob.Command("status plain"),
            "OK DATA NICKNAME: plain STARTING: false RUNNING: true STOPPING: false KEYS: true QUIET: false INPORT: " +
                std::to_string(plainPort) + " INHOST: not_set OUTPORT: not_set OUTHOST: not_set PROXYTYPE:  PROXYSTART: false");
  EXPECT_TRUE(Shell(ncCommand).find("hello through the tunnels") != std::string::npos);

  // the echo through txi2p's endpoints
  EXPECT_TRUE(WaitUntil([&] { return !echo.Running(); }, budget.Up(200s)));
  echo.Stop();
  std::string echoed;
  for (const auto& l : ReadLines(echoLog)) echoed += l + "\n";
  EXPECT_EQ(echoed.find("fail"), std::string::npos) << echoed;
  for (const char* check :
       {"ok server tunnel started", "ok 1 MiB echoed byte-exact", "ok server read the caller's destination first"})
    EXPECT_NE(echoed.find(check), std::string::npos) << check << "\n" << echoed;
  EXPECT_NE(echoed.find("\ndone"), std::string::npos) << echoed;

  for (const char* nick : {"plain", "socks", "http"}) {
    EXPECT_EQ(bob.Command("getnick " + std::string(nick)), "OK Nickname set to " + std::string(nick));
    EXPECT_EQ(bob.Command("stop").rfind("OK", 0), 0u) << nick;
  }
  bob.Send("quit");
  std::filesystem::remove(big);
  std::filesystem::remove(nginx.Www("16m"));
  net.Stop();
  EXPECT_FALSE(net.Running());
}

}  // namespace

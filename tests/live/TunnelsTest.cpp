// Live: a local network of our own routers over NTCP2 builds its exploratory tunnels through
// each other, tests them and carries the others' hops as transit tunnels, and a message sent
// into one router's outbound tunnel for another router's inbound tunnel arrives. The figures
// checked are the status lines scripts/localnet.sh prints (read by the script from the
// status.txt each router rewrites every few seconds), and the run stops by itself once every
// router's tunnels are up. The same with ferrowyn itself, as a user starts the network.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "LocalNet.h"

namespace {

using namespace std::chrono_literals;
using namespace zorv_live;

// The tunnel figures of one router's status line: "... tunnels in I out O tested T transit N
// success S".
struct StatusFigures {
  bool ok = false;
  bool running = false;
  int inbound = 0, outbound = 0, tested = 0, transit = 0;
  double success = 0;
};

StatusFigures ParseStatusLine(const std::string& line) {
  StatusFigures f;
  f.running = line.find(" running pid ") != std::string::npos;
  const auto at = line.find(" tunnels ");
  if (at == std::string::npos) return f;
  std::istringstream words(line.substr(at + 9));
  std::string k1, k2, k3, k4, k5;
  words >> k1 >> f.inbound >> k2 >> f.outbound >> k3 >> f.tested >> k4 >> f.transit >> k5 >> f.success;
  f.ok = !words.fail() && k1 == "in" && k2 == "out" && k3 == "tested" && k4 == "transit" && k5 == "success";
  return f;
}

// The status lines of routers 1..n printed after the first line of the output that starts
// with `after` (empty: after the start); lines of other routers or other kinds are skipped.
std::vector<std::string> StatusBlock(const std::vector<std::string>& out, const std::string& after, int n) {
  size_t i = 0;
  if (!after.empty()) {
    while (i < out.size() && out[i].rfind(after, 0) != 0) i++;
    if (i == out.size()) return {};
    i++;
  }
  std::vector<std::string> block;
  for (; i < out.size() && int(block.size()) < n; i++)
    if (out[i].rfind("r" + std::to_string(block.size() + 1) + " ", 0) == 0) block.push_back(out[i]);
  return block;
}

// The last status block before the script's closing line.
std::vector<std::string> FinalStatusBlock(const std::vector<std::string>& out, int n) {
  auto end = std::find_if(out.begin(), out.end(), [](const std::string& l) { return l.rfind("localnet: stopped", 0) == 0; });
  if (end == out.end() || end - out.begin() < n) return {};
  return std::vector<std::string>(end - n, end);
}

// The sessions of a status line: "... sessions ntcp2 A ssu2 B tunnels ..."; -1 each when
// the line has none.
std::pair<int, int> ParseSessions(const std::string& line) {
  const auto at = line.find(" sessions ");
  if (at == std::string::npos) return {-1, -1};
  std::istringstream words(line.substr(at + 10));
  std::string k1, k2;
  int ntcp2 = -1, ssu2 = -1;
  words >> k1 >> ntcp2 >> k2 >> ssu2;
  if (words.fail() || k1 != "ntcp2" || k2 != "ssu2") return {-1, -1};
  return {ntcp2, ssu2};
}

bool HasLine(const std::vector<std::string>& out, const std::string& prefix) {
  return std::any_of(out.begin(), out.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

TEST(LocalNetTunnels, SixRoutersBuildTestAndCarryExploratoryTunnels) {
  constexpr int kRouters = 6;
  // Bounded: the script gives up after 210 s of running without every router's tunnels up
  // (about a minute is usual), and once they are up it runs 30 s more for the message below.
  // No restarts: under load a router that starts late is dialled before it listens, and
  // restarting the dialler (and those that then dial it while it is down) throws away the
  // tunnels the others built through it; their builds then time out for minutes (success
  // rates of 0.2 to 0.7 seen, against 0.87 and above without the restarts).
  LocalNet net(kRouters,
               {"--no-ssu2", "--no-restart", "--status", "10", "--until-tunnels", "3", "--linger", "30", "--time",
                "210"},
               "tunnels");
  ASSERT_TRUE(net.WaitReady()) << net.Dir();
  auto report = [&] {
    std::ostringstream s;
    for (const auto& l : net.Output()) s << l << "\n";
    return s.str() + net.Dir();
  };
  const bool ready = WaitUntil([&] { return HasLine(net.Output(), "localnet: tunnels ready") || !net.Running(); }, 230s);
  ASSERT_TRUE(ready && HasLine(net.Output(), "localnet: tunnels ready")) << report();

  // the status lines follow the ready line
  std::vector<std::string> block;
  WaitUntil([&] { return (block = StatusBlock(net.Output(), "localnet: tunnels ready", kRouters)).size() == size_t(kRouters); },
            20s);
  ASSERT_EQ(block.size(), size_t(kRouters)) << report();
  // Build success: every router starts at once and builds all its tunnels at its first ticks,
  // so a session carries more than six build requests within 500 ms, and the receiving
  // router drops the rest of such a burst as it must. On two cores the builds bunch up more:
  // single routers were seen at 0.65 to 0.79 while the network's mean stayed at 0.83 and
  // above. A hop that spoiled the records it handles would fail about half of the builds of
  // each other router, which both bounds catch.
  double successSum = 0;
  auto buildLosses = [&] {
    std::ostringstream s;
    for (int i = 1; i <= kRouters; i++) {
      int dropped = 0, timedOut = 0;
      for (const auto& l : ReadLines(net.RouterDir(i) + "/zorv.log")) {
        const auto at = l.find("I2NP: ");
        if (at != std::string::npos && l.find(" tunnel build messages dropped") != std::string::npos)
          dropped += std::atoi(l.c_str() + at + 6);
        if (l.find("Tunnel: Pending build request ") != std::string::npos && l.find(" timeout, deleted") != std::string::npos)
          timedOut++;
      }
      s << "router " << i << ": " << dropped << " build messages dropped in bursts, " << timedOut << " builds timed out\n";
    }
    return s.str();
  };
  for (int i = 1; i <= kRouters; i++) {
    SCOPED_TRACE(block[size_t(i - 1)]);
    const auto f = ParseStatusLine(block[size_t(i - 1)]);
    ASSERT_TRUE(f.ok);
    EXPECT_TRUE(f.running);
    EXPECT_GE(f.inbound, 3);
    EXPECT_GE(f.outbound, 3);
    EXPECT_GE(f.tested, 1) << "no tunnel test measured a latency";
    EXPECT_GE(f.transit, 1);
    EXPECT_GT(f.success, 0.5) << buildLosses();
    successSum += f.success;
    const auto [ntcp2, ssu2] = ParseSessions(block[size_t(i - 1)]);
    EXPECT_GE(ntcp2, 1) << "tunnels through others, over no session";
    EXPECT_EQ(ssu2, 0) << "the network runs without SSU2";
  }

  EXPECT_GT(successSum / kRouters, 0.75) << buildLosses();

  // Router 1's outbound tunnel to an inbound tunnel of router 2: its messages arrive intact.
  std::string gateway, tunnelID;
  for (const auto& l : ReadLines(net.RouterDir(2) + "/live-tunnels.txt")) {
    std::istringstream words(l);
    std::string key;
    if (words >> key >> gateway >> tunnelID && key == "gateway") break;
    gateway.clear();
  }
  ASSERT_FALSE(gateway.empty()) << "router 2 lists no inbound tunnel; " << report();
  constexpr int kMessages = 5;
  net.Command(1, "tunnelsend " + gateway + " " + tunnelID + " " + std::to_string(kMessages));
  EXPECT_TRUE(WaitUntil([&] { return int(net.Received(2).size()) >= kMessages; }, 25s))
      << net.Received(2).size() << " arrived; sent: " << ReadLines(net.RouterDir(1) + "/live-tunnelsend.txt").size()
      << " commands; " << report();
  auto received = net.Received(2);
  std::sort(received.begin(), received.end());  // a tunnel may reorder
  ASSERT_EQ(received.size(), size_t(kMessages)) << net.Dir();
  for (int i = 0; i < kMessages; i++) EXPECT_EQ(received[size_t(i)], std::to_string(i));

  // The run ends by itself after its linger time, with a last status line per router; the
  // routers it names are gone.
  ASSERT_TRUE(WaitUntil([&] { return !net.Running(); }, 60s)) << report();
  EXPECT_EQ(net.ExitStatus(), 0) << report();
  const auto last = FinalStatusBlock(net.Output(), kRouters);
  ASSERT_EQ(last.size(), size_t(kRouters)) << report();
  for (int i = 1; i <= kRouters; i++) {
    const auto& line = last[size_t(i - 1)];
    SCOPED_TRACE(line);
    EXPECT_EQ(line.rfind("r" + std::to_string(i) + " ", 0), 0u);
    const auto f = ParseStatusLine(line);
    EXPECT_TRUE(f.ok);
    const auto at = line.find(" running pid ");
    ASSERT_NE(at, std::string::npos);
    const pid_t pid = pid_t(std::stol(line.substr(at + 13)));
    EXPECT_NE(kill(pid, 0), 0) << "router " << i << " still runs";
  }
}

// The router the script builds for a user, at the script's own log level: --until-tunnels
// ends the run by itself once every router shows two exploratory tunnels each way (one
// tested) and carries a transit tunnel, all read from the status files the routers write.
TEST(LocalNetTunnels, FerrowynNetworkStopsOnceItsTunnelsAreUp) {
  constexpr int kRouters = 4;
  // Bounded: the script gives up after 180 s without every router's tunnels up.
  LocalNet net(kRouters,
               {"--bin", FERROWYN_BIN, "--status", "10", "--until-tunnels", "2", "--time", "180"}, "ferrowyn",
               false);
  ASSERT_TRUE(net.WaitReady()) << net.Dir();
  auto report = [&] {
    std::ostringstream s;
    for (const auto& l : net.Output()) s << l << "\n";
    return s.str() + net.Dir();
  };
  ASSERT_TRUE(WaitUntil([&] { return !net.Running(); }, 220s)) << report();
  EXPECT_EQ(net.ExitStatus(), 0) << report();
  ASSERT_TRUE(HasLine(net.Output(), "localnet: tunnels ready")) << report();
  const auto block = StatusBlock(net.Output(), "localnet: tunnels ready", kRouters);
  ASSERT_EQ(block.size(), size_t(kRouters)) << report();
  for (int i = 1; i <= kRouters; i++) {
    SCOPED_TRACE(block[size_t(i - 1)]);
    const auto f = ParseStatusLine(block[size_t(i - 1)]);
    ASSERT_TRUE(f.ok);
    EXPECT_TRUE(f.running);
    EXPECT_GE(f.inbound, 2);
    EXPECT_GE(f.outbound, 2);
    EXPECT_GE(f.tested, 1);
    EXPECT_GE(f.transit, 1);
    const auto [ntcp2, ssu2] = ParseSessions(block[size_t(i - 1)]);
    EXPECT_GE(ntcp2 + ssu2, 1) << "tunnels through others, over no session";
  }
  // info level by default: the log has info lines and no debug line
  const auto log = ReadLines(net.RouterDir(1) + "/zorv.log");
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.find("/info - ") != std::string::npos; }));
  EXPECT_FALSE(std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.find("/debug - ") != std::string::npos; }));
}

}  // namespace

// Live: a local network of our own routers over NTCP2 builds its exploratory tunnels through
// each other, tests them and carries the others' hops as transit tunnels, and a message sent
// into one router's outbound tunnel for another router's inbound tunnel arrives. Each router's
// counts come from the live-tunnels.txt its remote control rewrites every second.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "LocalNet.h"

namespace {

using namespace std::chrono_literals;
using namespace zorv_live;

struct TunnelCounts {
  bool ok = false;
  int inbound = 0, outbound = 0, tested = 0, transit = 0, total = 0;
  double success = 0;
  std::string line;
};

TunnelCounts ReadCounts(const LocalNet& net, int i) {
  TunnelCounts c;
  const auto lines = ReadLines(net.RouterDir(i) + "/live-tunnels.txt");
  if (lines.empty()) return c;
  c.line = lines[0];
  std::istringstream words(c.line);
  std::string k1, k2, k3, k4, k5, k6;
  words >> k1 >> c.inbound >> k2 >> c.outbound >> k3 >> c.tested >> k4 >> c.transit >> k5 >> c.success >> k6 >>
      c.total;
  c.ok = words && k1 == "inbound" && k2 == "outbound" && k3 == "tested" && k4 == "transit" && k5 == "success" &&
         k6 == "total";
  return c;
}

TEST(LocalNetTunnels, SixRoutersBuildTestAndCarryExploratoryTunnels) {
  constexpr int kRouters = 6;
  LocalNet net(kRouters, {"--no-ssu2"}, "tunnels");
  ASSERT_TRUE(net.WaitReady()) << net.Dir();
  auto report = [&] {
    std::ostringstream s;
    for (int i = 1; i <= kRouters; i++) s << "r" << i << ": " << ReadCounts(net, i).line << "\n";
    return s.str() + net.Dir();
  };
  auto goal = [&](int i) {
    const auto c = ReadCounts(net, i);
    return c.ok && c.inbound >= 3 && c.outbound >= 3 && c.tested >= 1 && c.transit >= 1;
  };
  const bool reached = WaitUntil(
      [&] {
        for (int i = 1; i <= kRouters; i++)
          if (!goal(i)) return false;
        return true;
      },
      180s);
  EXPECT_TRUE(reached) << report();
  for (int i = 1; i <= kRouters; i++) {
    SCOPED_TRACE("r" + std::to_string(i));
    const auto c = ReadCounts(net, i);
    ASSERT_TRUE(c.ok) << report();
    EXPECT_GE(c.inbound, 3);
    EXPECT_GE(c.outbound, 3);
    EXPECT_GE(c.tested, 1) << "no tunnel test measured a latency";
    EXPECT_GE(c.transit, 1);
    EXPECT_GT(c.success, 0.8) << report();
  }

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
  EXPECT_TRUE(WaitUntil([&] { return int(net.Received(2).size()) >= kMessages; }, 30s))
      << net.Received(2).size() << " arrived; sent: " << ReadLines(net.RouterDir(1) + "/live-tunnelsend.txt").size()
      << " commands; " << report();
  auto received = net.Received(2);
  std::sort(received.begin(), received.end());  // a tunnel may reorder
  ASSERT_EQ(received.size(), size_t(kMessages)) << net.Dir();
  for (int i = 0; i < kMessages; i++) EXPECT_EQ(received[size_t(i)], std::to_string(i));

  net.Stop();
  EXPECT_FALSE(net.Running());
}

}  // namespace

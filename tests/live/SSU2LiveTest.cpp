// Live: a local network of our own routers that speak SSU2 only (NTCP2 switched off) builds
// its exploratory tunnels through each other, tests them and carries the others' hops as
// transit tunnels. Each router's counts come from the live-tunnels.txt its remote control
// rewrites every second.

#include <gtest/gtest.h>

#include <cstdio>

#include <chrono>
#include <sstream>
#include <string>

#include "LocalNet.h"

namespace {

using namespace std::chrono_literals;
using namespace zorv_live;

struct Counts {
  bool ok = false;
  int inbound = 0, outbound = 0, tested = 0, transit = 0, total = 0;
  double success = 0;
  std::string line;
};

Counts Read(const LocalNet& net, int i) {
  Counts c;
  const auto lines = ReadLines(net.RouterDir(i) + "/live-tunnels.txt");
  if (lines.empty()) return c;
  c.line = lines[0];
  std::istringstream words(c.line);
  std::string k1, k2, k3, k4, k5, k6;
  words >> k1 >> c.inbound >> k2 >> c.outbound >> k3 >> c.tested >> k4 >> c.transit >> k5 >> c.success >> k6 >> c.total;
  c.ok = words && k1 == "inbound" && k2 == "outbound" && k3 == "tested" && k4 == "transit" && k5 == "success" &&
         k6 == "total";
  return c;
}

TEST(LocalNetSSU2, SixRoutersOverSSU2OnlyBuildAndTestExploratoryTunnels) {
  constexpr int kRouters = 6;
  LocalNet net(kRouters, {"--no-ntcp2", "--set", "ssu2.version=2"}, "ssu2");
  ASSERT_TRUE(net.WaitReady()) << net.Dir();
  auto report = [&] {
    std::ostringstream s;
    for (int i = 1; i <= kRouters; i++) s << "r" << i << ": " << Read(net, i).line << "\n";
    return s.str() + net.Dir();
  };
  auto goal = [&](int i) {
    const auto c = Read(net, i);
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
    const auto c = Read(net, i);
    ASSERT_TRUE(c.ok) << report();
    EXPECT_GE(c.inbound, 3);
    EXPECT_GE(c.outbound, 3);
    EXPECT_GE(c.tested, 1) << "no tunnel test measured a latency";
    EXPECT_GE(c.transit, 1);
    // The build success rate is shown, not bounded: the early builds of an SSU2-only network
    // wait on handshakes still running, and under a loaded machine the rate stays at about
    // 0.7 to 0.8 when the tunnels are up.
    std::printf("[ ssu2 ] r%d build success %.3f\n", i, c.success);
  }
  // Not one NTCP2 listener: every session of this network was SSU2.
  for (int i = 1; i <= kRouters; i++)
    for (const auto& l : ReadLines(net.RouterDir(i) + "/zorv.log"))
      EXPECT_EQ(l.find("NTCP2: Start listening"), std::string::npos) << "r" << i << ": " << l;
  net.Stop();
  EXPECT_FALSE(net.Running());
}

}  // namespace

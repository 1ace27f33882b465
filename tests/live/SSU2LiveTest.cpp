// Live: a local network of our own routers that speak SSU2 only (NTCP2 switched off) builds
// its exploratory tunnels through each other, tests them and carries the others' hops as
// transit tunnels. Each router's counts come from the live-tunnels.txt its remote control
// rewrites every second.

#include <gtest/gtest.h>

#include <cstdio>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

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

// The SSU2 sessions router i recorded with router `with`, in the order they were established:
// "outgoing|incoming <sent handshake types>".
std::vector<std::string> SSU2SessionsWith(const LocalNet& net, int i, int with) {
  std::vector<std::string> out;
  for (const auto& l : ReadLines(net.RouterDir(i) + "/live-ssu2-sessions.txt"))
    if (l.rfind(net.Hash(with) + " ", 0) == 0) out.push_back(l.substr(net.Hash(with).size() + 1));
  return out;
}

// Two routers that start knowing nothing of each other: r1 learns r2's record and dials it, so
// r1 is the initiator. The first connection asks for a token (Retry), the second, after a
// Termination, uses the token r2 gave in SessionCreated.
TEST(LocalNetSSU2, TwoRoutersHandshakeTokenReuseAndMessagesBothWays) {
  // No exploratory hops and no transit: neither router dials the other for its own tunnels.
  std::vector<std::string> args = {"--no-ntcp2", "--knows-1", ",", "--knows-2", ","};
  for (const char* kv : {"exploratory.inbound.length=0", "exploratory.outbound.length=0", "notransit=true"}) {
    args.push_back("--set");
    args.push_back(kv);
  }
  LocalNet net(2, args, "ssu2hs");
  ASSERT_TRUE(net.WaitReady()) << net.Dir();
  auto report = [&] {
    std::ostringstream s;
    for (int i = 1; i <= 2; i++) {
      s << "r" << i << " sessions:";
      for (const auto& l : ReadLines(net.RouterDir(i) + "/live-ssu2-sessions.txt")) s << " [" << l << "]";
      s << "\n";
    }
    return s.str() + net.Dir();
  };
  net.Command(1, "watch " + net.Hash(2));
  net.Command(2, "watch " + net.Hash(1));
  net.Command(1, "learn " + net.RouterDir(2) + "/router.info");
  net.Command(1, "connect " + net.Hash(2));
  ASSERT_TRUE(WaitUntil(
      [&] { return !SSU2SessionsWith(net, 1, 2).empty() && !SSU2SessionsWith(net, 2, 1).empty(); }, 30s))
      << report();
  // r1: TokenRequest, SessionRequest (sent only once a Retry brought a token), SessionConfirmed;
  // its session is established only by r2's first Ack. r2's Retry goes out from the server
  // before any session exists, so its session sent SessionCreated alone.
  EXPECT_EQ(SSU2SessionsWith(net, 1, 2)[0], "outgoing 10,0,2") << report();
  EXPECT_EQ(SSU2SessionsWith(net, 2, 1)[0], "incoming 1") << report();

  // I2NP messages both ways over that session.
  constexpr size_t kMessages = 20;
  net.Command(1, "send " + net.Hash(2) + " " + std::to_string(kMessages));
  net.Command(2, "send " + net.Hash(1) + " " + std::to_string(kMessages));
  EXPECT_TRUE(WaitUntil([&] { return net.Received(1).size() >= kMessages && net.Received(2).size() >= kMessages; },
                        30s))
      << net.Received(1).size() << " and " << net.Received(2).size() << " arrived; " << report();
  for (int i = 1; i <= 2; i++) {
    const auto received = net.Received(i);
    ASSERT_EQ(received.size(), kMessages) << "r" << i << "; " << report();
    std::vector<bool> got(kMessages);
    for (const auto& l : received) {
      const size_t seq = std::stoul(l);
      ASSERT_LT(seq, kMessages) << "r" << i;
      EXPECT_FALSE(got[seq]) << "r" << i << " got " << seq << " twice";
      got[seq] = true;
    }
  }
  EXPECT_EQ(SSU2SessionsWith(net, 1, 2).size(), 1u) << "the messages took another session; " << report();

  // r1 ends the session; r2 learns it from the Termination. The next connection carries the
  // stored token: no TokenRequest, no Retry. r1 may dial again by itself at once, for its
  // database traffic; then that is the connection seen.
  net.Command(1, "ssu2close " + net.Hash(2));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return SSU2SessionsWith(net, 1, 2).size() >= 2 || (!net.Established(1, 2) && !net.Established(2, 1));
      },
      20s))
      << report();
  net.Command(1, "connect " + net.Hash(2));
  ASSERT_TRUE(WaitUntil(
      [&] { return SSU2SessionsWith(net, 1, 2).size() >= 2 && SSU2SessionsWith(net, 2, 1).size() >= 2; }, 30s))
      << report();
  EXPECT_EQ(SSU2SessionsWith(net, 1, 2)[1], "outgoing 0,2") << report();
  EXPECT_EQ(SSU2SessionsWith(net, 2, 1)[1], "incoming 1") << report();
  EXPECT_TRUE(WaitUntil([&] { return net.Established(1, 2) && net.Established(2, 1); }, 10s)) << report();
  // A local router's record is smaller than one packet even at an MTU of 1280 (the smallest
  // allowed): the SessionConfirmed in two fragments is shown in-process, with a record made
  // larger than any option of the router makes it.
  const auto recordSize = std::filesystem::file_size(net.RouterDir(1) + "/router.info");
  std::printf("[ ssu2 ] record of r1: %ju bytes, within one SessionConfirmed even at MTU 1280: "
              "the two-fragment SessionConfirmed is not run live\n",
              uintmax_t(recordSize));
}

}  // namespace

// Live: the SSU2 peer test, introducers, relay and hole punch in local networks of our own
// routers that speak SSU2 only. Each router's status and published introducers come from the
// live-network.txt its remote control rewrites every second.

#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "LiveNetwork.h"
#include "LocalNet.h"

namespace {

using namespace std::chrono_literals;
using namespace zorv_live;

using Network = LiveNetwork;
Network Read(const LocalNet& net, int i) { return ReadLiveNetwork(net.RouterDir(i)); }

// Every router here soon has a session with every other, so a Charlie usually knows the
// tester and answers 68; the OK and Firewalled outcomes of an unknown Charlie are driven
// in-process (SSU2PeerTestTest.cpp). Here real routers carry messages 1 to 4 each way: the
// tester's message 4 comes back with Bob's or Charlie's code, its status follows the code,
// and the forced-firewall router's tests end the same way.
TEST(LocalNetSSU2PeerTest, TestsAreAnsweredByBobAndCharlieAndSetTheStatus) {
  constexpr int kRouters = 5, kFirewalled = 5;
  LocalNet net(kRouters, {"--no-ntcp2", "--set", "ssu2.version=2", "--set-5", "ssu2.firewalled4=true"}, "ssu2pt");
  ASSERT_TRUE(net.WaitReady()) << net.Dir();
  auto report = [&] {
    std::ostringstream s;
    for (int i = 1; i <= kRouters; i++) s << "r" << i << ":\n" << Read(net, i).text;
    return s.str() + net.Dir();
  };
  auto answered = [&](int i) {
    for (const auto& l : ReadLines(net.RouterDir(i) + "/zorv.log"))
      if (l.find("SSU2: Peer test 4 error code 68 from ") != std::string::npos ||
          l.find("SSU2: Peer test 4 received from ") != std::string::npos)
        return true;
    return false;
  };
  for (int i : {1, kFirewalled}) {
    SCOPED_TRACE("r" + std::to_string(i));
    bool got = false;
    for (int round = 0; round < 8 && !got; round++) {
      net.Command(i, "peertest");
      got = WaitUntil([&] { return answered(i); }, 10s);
    }
    EXPECT_TRUE(got) << "no message 4 from a Charlie\n" << report();
    // A test that ended with a code leaves the router not testing, and OK, Unknown or
    // Firewalled as the outcome says; never an error.
    EXPECT_TRUE(WaitUntil([&] { return Read(net, i).ok && Read(net, i).testing == 0; }, 10s)) << report();
    const auto n = Read(net, i);
    EXPECT_TRUE(n.status == 0 || n.status == 1 || n.status == 2) << report();
    EXPECT_EQ(n.error, 0) << report();
    // Published introducers, if any, carry tags and the expiry of a session of this run.
    const unsigned long now = static_cast<unsigned long>(std::time(nullptr));
    for (const auto& in : n.introducers) {
      EXPECT_NE(in.tag, 0u) << in.hash;
      EXPECT_LE(in.exp, now + 4800) << in.hash;
    }
  }
  net.Stop();
}

// Options that keep a router from dialling anyone but the routers it starts with: its
// exploratory tunnels have no hops, and it carries no transit tunnels (so its record says it
// refuses them and no other router builds through it).
const std::vector<std::string> kQuiet = {"exploratory.inbound.length=0", "exploratory.outbound.length=0",
                                         "notransit=true"};

std::vector<std::string> QuietArgs(int i, std::vector<std::string> args) {
  for (const auto& kv : kQuiet) {
    args.push_back("--set-" + std::to_string(i));
    args.push_back(kv);
  }
  return args;
}

std::string Report(const LocalNet& net, int n) {
  std::ostringstream s;
  for (int i = 1; i <= n; i++) s << "r" << i << ": " << Read(net, i).text;
  return s.str() + net.Dir();
}

// Alice (r4) starts knowing only Bob (r1), and no other router starts with her record, so the
// Charlie that Bob picks (r2 or r3) has never been in contact with her: he accepts, his message
// 5 reaches her, and her test ends OK with Charlie's answers seen in her log.
TEST(LocalNetSSU2PeerTest, TestWithAnUnknownCharlieEndsOK) {
  constexpr int kRouters = 4, kAlice = 4, kBob = 1;
  LocalNet net(kRouters,
               QuietArgs(kAlice, {"--no-ntcp2", "--floodfills", "1", "--set", "ssu2.version=2", "--knows-4", "1"}),
               "ssu2ok");
  ASSERT_TRUE(net.WaitReady()) << net.Dir();
  // Bob has a Charlie once one of the others has a session with him.
  for (int c : {2, 3}) net.Command(kBob, "watch " + net.Hash(c));
  ASSERT_TRUE(WaitUntil([&] { return net.Established(kBob, 2) || net.Established(kBob, 3); }, 60s))
      << Report(net, kRouters);
  bool ok = false;
  for (int round = 0; round < 6 && !ok; round++) {
    net.Command(kAlice, "peertest " + net.Hash(kBob));
    ok = WaitUntil([&] {
      const auto n = Read(net, kAlice);
      return n.ok && n.status == 0 && n.testing == 0;
    }, 15s);
  }
  EXPECT_TRUE(ok) << "the tester did not end OK\n" << Report(net, kRouters);
  const std::string alice = net.RouterDir(kAlice);
  EXPECT_FALSE(LogLinesWith(alice, "SSU2: Peer test 4 received from " + net.Hash(kBob).substr(0, 4)).empty());
  EXPECT_FALSE(LogLinesWith(alice, "SSU2: PeerTest msg=5 code=0").empty()) << "no message 5 at the tester";
  const auto n = Read(net, kAlice);
  EXPECT_EQ(n.error, 0) << n.text;
  EXPECT_TRUE(n.introducers.empty()) << n.text;
  net.Stop();
}

}  // namespace

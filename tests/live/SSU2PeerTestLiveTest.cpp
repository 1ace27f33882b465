// Live: the SSU2 peer test in a local network of our own routers that speak SSU2 only, one
// of them with "ssu2.firewalled4 = true". Each router's status and published introducers
// come from the live-network.txt its remote control rewrites every second.

#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "LocalNet.h"

namespace {

using namespace std::chrono_literals;
using namespace zorv_live;

struct Network {
  bool ok = false;
  int status = -1, error = -1, testing = -1;
  struct Introducer {
    std::string hash;
    unsigned long tag = 0, exp = 0;
  };
  std::vector<Introducer> introducers;
  std::string text;
};

Network Read(const LocalNet& net, int i) {
  Network n;
  const auto lines = ReadLines(net.RouterDir(i) + "/live-network.txt");
  for (const auto& l : lines) n.text += l + "\n";
  if (lines.empty()) return n;
  std::istringstream first(lines[0]);
  std::string k1, k2, k3;
  first >> k1 >> n.status >> k2 >> n.error >> k3 >> n.testing;
  n.ok = first && k1 == "status" && k2 == "error" && k3 == "testing";
  for (size_t j = 1; j < lines.size(); j++) {
    std::istringstream words(lines[j]);
    std::string word;
    Network::Introducer in;
    words >> word >> in.hash >> in.tag >> in.exp;
    if (words && word == "introducer") n.introducers.push_back(in);
  }
  return n;
}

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

}  // namespace

// Live: the SSU2 peer test in a local network of our own routers that speak SSU2 only. A
// router that asks for a test ends with status OK; one with "ssu2.firewalled4 = true" ends
// Firewalled and publishes introducers (1 to 3, non-zero tags, expiry creation + 4800 s).
// Each router's status and published introducers come from the live-network.txt its remote
// control rewrites every second.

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

TEST(LocalNetSSU2PeerTest, TesterEndsOkAndForcedFirewallEndsFirewalledWithIntroducers) {
  constexpr int kRouters = 5, kFirewalled = 5;
  LocalNet net(kRouters, {"--no-ntcp2", "--set", "ssu2.version=2", "--set-5", "ssu2.firewalled4=true"}, "ssu2pt");
  ASSERT_TRUE(net.WaitReady()) << net.Dir();
  auto report = [&] {
    std::ostringstream s;
    for (int i = 1; i <= kRouters; i++) s << "r" << i << ":\n" << Read(net, i).text;
    return s.str() + net.Dir();
  };
  // Router 1 tests until it is OK (Bob may have no Charlie yet in the first rounds).
  bool ok = false;
  for (int round = 0; round < 8 && !ok; round++) {
    net.Command(1, "peertest");
    ok = WaitUntil([&] { return Read(net, 1).status == 0; }, 10s);
  }
  EXPECT_TRUE(ok) << report();
  // The firewalled router: Firewalled, then its introducers.
  bool firewalled = false;
  for (int round = 0; round < 8 && !firewalled; round++) {
    net.Command(kFirewalled, "peertest");
    firewalled = WaitUntil([&] { return Read(net, kFirewalled).status == 1; }, 10s);
  }
  ASSERT_TRUE(firewalled) << report();
  const bool published = WaitUntil([&] { return !Read(net, kFirewalled).introducers.empty(); }, 90s);
  ASSERT_TRUE(published) << report();
  const auto n = Read(net, kFirewalled);
  EXPECT_EQ(n.status, 1) << report();
  EXPECT_LE(n.introducers.size(), 3u);
  const unsigned long now = static_cast<unsigned long>(std::time(nullptr));
  for (const auto& in : n.introducers) {
    EXPECT_NE(in.tag, 0u) << in.hash;
    // Creation + 4800 of a session made within this run.
    EXPECT_GT(in.exp, now + 4800 - 600) << in.hash;
    EXPECT_LE(in.exp, now + 4800) << in.hash;
  }
  net.Stop();
}

}  // namespace

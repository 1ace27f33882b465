// Live: the SSU2 peer test of a router behind a NAT that rewrites ports. Three network
// namespaces made here: "pub" holds Bob (r1), Charlie (r2) and a helper (r4) that serves only
// Charlie's own first test, "in" holds the tester Alice (r3), and "nat" forwards between them
// with an nftables masquerade on its outer side. With random ports every peer sees Alice at another port
// (symmetric NAT); with ports kept, Charlie sees her own. Charlie's message 5 goes to an
// address that is not reachable from "pub" (her inner one, or the NAT's outer one where no
// flow of hers leads to that Charlie yet), so message 4 comes first, Alice turns Firewalled,
// and her message 6 brings back message 7 with the endpoint Charlie saw.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "LiveNetwork.h"
#include "LocalNet.h"

namespace {

using namespace std::chrono_literals;
using namespace zorv_live;

int Shell(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Why the namespaces cannot be made here, or empty when they can.
std::string MissingForNamespaces() {
  if (geteuid() != 0) return "needs root to make network namespaces";
  for (const char* tool : {"ip", "nft", "conntrack"})
    if (Shell(std::string("command -v ") + tool) != 0)
      return std::string("needs ") + tool + " (scripts/packages/nat.txt)";
  return "";
}

constexpr const char* kPrefix = "zorvnat";
const std::string kBobAddr = "203.0.113.2", kCharlieAddr = "203.0.113.3", kHelperAddr = "203.0.113.4",
                  kNatOuter = "203.0.113.1";
const std::string kNatInner = "192.0.2.1", kAliceAddr = "192.0.2.2";

// The three namespaces, the veth pairs between them and the NAT rules; all removed when it
// goes (removing a namespace takes its interfaces, rules and connection tracking with it).
class NatNamespaces {
 public:
  NatNamespaces() {
    RemoveStale();
    m_Base = std::string(kPrefix) + "-" + std::to_string(getpid()) + "-";
    const std::vector<std::string> steps = {
        "ip netns add " + Pub(), "ip netns add " + Nat(), "ip netns add " + In(),
        "ip -n " + Pub() + " link set lo up", "ip -n " + Nat() + " link set lo up", "ip -n " + In() + " link set lo up",
        "ip -n " + Pub() + " link add pub0 type veth peer name nat0 netns " + Nat(),
        "ip -n " + In() + " link add in0 type veth peer name nat1 netns " + Nat(),
        "ip -n " + Pub() + " addr add " + kBobAddr + "/24 dev pub0",
        "ip -n " + Pub() + " addr add " + kCharlieAddr + "/24 dev pub0",
        "ip -n " + Pub() + " addr add " + kHelperAddr + "/24 dev pub0",
        "ip -n " + Nat() + " addr add " + kNatOuter + "/24 dev nat0",
        "ip -n " + Nat() + " addr add " + kNatInner + "/24 dev nat1",
        "ip -n " + In() + " addr add " + kAliceAddr + "/24 dev in0",
        "ip -n " + Pub() + " link set pub0 up", "ip -n " + Nat() + " link set nat0 up",
        "ip -n " + Nat() + " link set nat1 up", "ip -n " + In() + " link set in0 up",
        "ip -n " + In() + " route add default via " + kNatInner,
        "ip netns exec " + Nat() + " sysctl -qw net.ipv4.ip_forward=1",
        "ip netns exec " + Nat() + " nft add table ip zorvnat",
        "ip netns exec " + Nat() + " nft add chain ip zorvnat post '{ type nat hook postrouting priority 100; }'",
        // Like a home NAT without forwarded ports, the outer side takes no new flow. Without
        // this the kernel keeps the connection entry of a packet sent to the NAT's outer
        // address (Charlie's message 5 to the endpoint Alice reports), and Alice's message 6
        // to that Charlie, whose mapping would be that entry reversed, gets another port even
        // while ports are kept.
        "ip netns exec " + Nat() + " nft add chain ip zorvnat in '{ type filter hook input priority 0; }'",
        "ip netns exec " + Nat() + " nft add rule ip zorvnat in iifname nat0 ct state new drop",
    };
    for (const auto& s : steps)
      if (Shell(s) != 0) {
        m_Error = "failed: " + s;
        return;
      }
  }
  ~NatNamespaces() {
    for (const auto& ns : {Pub(), Nat(), In()}) Shell("ip netns del " + ns);
  }
  NatNamespaces(const NatNamespaces&) = delete;
  NatNamespaces& operator=(const NatNamespaces&) = delete;

  const std::string& Error() const { return m_Error; }
  std::string Pub() const { return m_Base + "pub"; }
  std::string Nat() const { return m_Base + "nat"; }
  std::string In() const { return m_Base + "in"; }

  // Masquerade on the outer side, with a random port for every new flow or keeping the
  // port, and forget the flows mapped so far.
  bool SetMasquerade(bool randomPorts) {
    const std::string nft = "ip netns exec " + Nat() + " nft ";
    return Shell(nft + "flush chain ip zorvnat post") == 0 &&
           Shell(nft + "add rule ip zorvnat post oifname nat0 masquerade" + (randomPorts ? " random" : "")) == 0 &&
           Shell("ip netns exec " + Nat() + " conntrack -F") == 0;
  }

 private:
  // Namespaces left by a test process that died before its clean-up.
  static void RemoveStale() {
    FILE* p = popen("ip netns list 2>/dev/null", "r");
    if (!p) return;
    char line[256];
    std::vector<std::string> stale;
    while (fgets(line, sizeof(line), p)) {
      std::istringstream words(line);
      std::string name;
      words >> name;
      if (name.rfind(std::string(kPrefix) + "-", 0) != 0) continue;
      const pid_t pid = pid_t(std::atoi(name.c_str() + std::string(kPrefix).size() + 1));
      if (pid > 0 && kill(pid, 0) != 0) stale.push_back(name);
    }
    pclose(p);
    for (const auto& name : stale) Shell("ip netns del " + name);
  }

  std::string m_Base, m_Error;
};

struct Shown {
  std::string address;
  int port = 0, ours = 0;
};

// The endpoints message 7 showed, in order, from lines "SSU2: Peer test 7 shows our endpoint
// A:P, our port Q".
std::vector<Shown> ShownEndpoints(const std::string& routerDir) {
  std::vector<Shown> shown;
  const std::string key = "SSU2: Peer test 7 shows our endpoint ";
  for (const auto& l : LogLinesWith(routerDir, key)) {
    const std::string rest = l.substr(l.find(key) + key.size());
    const auto colon = rest.rfind(':', rest.find(','));
    const auto ours = rest.find(", our port ");
    if (colon == std::string::npos || ours == std::string::npos) continue;
    Shown s;
    s.address = rest.substr(0, colon);
    s.port = std::atoi(rest.c_str() + colon + 1);
    s.ours = std::atoi(rest.c_str() + ours + 11);
    shown.push_back(s);
  }
  return shown;
}

TEST(LocalNetSSU2Nat, MessageSevenShowsThePortTheNatGaveAndSetsOrClearsTheSymmetricNatError) {
  const std::string missing = MissingForNamespaces();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const TimeBudget budget(240s);
  NatNamespaces ns;
  ASSERT_EQ(ns.Error(), "");
  ASSERT_TRUE(ns.SetMasquerade(true));
  constexpr int kRouters = 4, kBob = 1, kCharlie = 2, kAlice = 3, kHelper = 4;
  std::vector<std::string> args = {"--no-ntcp2", "--floodfills", "1", "--set", "ssu2.version=2",
                                   "--netns-1", ns.Pub(), "--addr-1", kBobAddr,
                                   "--netns-2", ns.Pub(), "--addr-2", kCharlieAddr, "--late-2", "--knows-2", "1",
                                   "--set-2", "notransit=true",
                                   "--netns-4", ns.Pub(), "--addr-4", kHelperAddr, "--late-4", "--knows-4", "1",
                                   "--netns-3", ns.In(), "--addr-3", kAliceAddr, "--knows-3", "1", "--late-3"};
  // Alice dials no one but Bob: no router's tunnels, exploratory or of its shared destination,
  // have hops (a hop of someone's tunnel passes the build request on to the next hop, which it
  // dials), she carries no transit tunnels, and Charlie refuses them too, so that the one-hop
  // tunnels her tunnels manager builds at its start go through Bob (see below). A session of
  // hers with Charlie would make him answer 68 to every later test.
  AddZeroHopTunnels(args);
  args.push_back("--set-3");
  args.push_back("notransit=true");
  LocalNet net(kRouters, args, "ssu2nat");
  ASSERT_TRUE(net.WaitReady(budget.Up(120s))) << net.Dir();
  const std::string alice = net.RouterDir(kAlice);
  auto report = [&] {
    std::ostringstream s;
    for (int i = 1; i <= kRouters; i++) s << "r" << i << ": " << ReadLiveNetwork(net.RouterDir(i)).text;
    return s.str() + net.Dir();
  };
  // Charlie's own first test, at his start, needs a Charlie other than Alice: Bob would offer
  // her, Charlie's message 7 would then come from her endpoint, and a session between them
  // (or her endpoint in his recent contacts) makes him answer 68 to her tests. So a helper
  // (r4) is Charlie's Charlie, and it stops before Alice starts. Each starts once Bob runs:
  // two routers that dial each other at the same moment each take the other's first
  // handshake message for the answer to their own, and neither session comes up. Each knows
  // only Bob, so no one dials a router before it runs (a failed dial marks a router
  // unreachable, and its record then counts as unknown in a peer test).
  for (int c : {kHelper, kCharlie}) {
    std::ofstream(net.RouterDir(c) + "/start").put('\n');
    net.Command(kBob, "watch " + net.Hash(c));
    ASSERT_TRUE(WaitUntil([&] { return net.Established(kBob, c); }, budget.Up(60s))) << "r" << c << "\n" << report();
  }
  // Charlie's test ends OK; being OK, he tests no more.
  ASSERT_TRUE(WaitUntil([&] {
    const auto n = ReadLiveNetwork(net.RouterDir(kCharlie));
    return n.ok && n.status == 0 && n.testing == 0;
  }, budget.Up(60s))) << "Charlie did not end OK\n" << report();
  {
    std::ifstream pidFile(net.RouterDir(kHelper) + "/zorv.pid");
    pid_t helper = 0;
    pidFile >> helper;
    ASSERT_GT(helper, 0) << report();
    ASSERT_EQ(kill(helper, SIGTERM), 0) << report();
  }
  // Its termination tells Bob at once, so Charlie is the only one Bob can offer Alice.
  ASSERT_TRUE(WaitUntil([&] { return !net.Established(kBob, kHelper); }, budget.Up(30s))) << report();
  // The one-hop tunnels Alice's tunnels manager builds at its start take a random router that
  // does not reject transit tunnels. Charlie's first record, the one his handshake with Bob
  // carried, announces no congestion yet; only the one he publishes once reachable says he
  // rejects them all (level 3). Alice learns Charlie from Bob, so she starts once Bob holds
  // that one: a tunnel of hers through Charlie would give them a session, and Charlie would
  // answer 68 to every later test.
  {
    const std::string charlie = net.Hash(kCharlie), file = net.RouterDir(kBob) + "/live-congestion.txt";
    size_t asked = 0;
    ASSERT_TRUE(WaitUntil([&] {
      const auto lines = ReadLines(file);
      if (!lines.empty() && lines.back() == charlie + " 3") return true;
      if (lines.size() >= asked) {
        net.Command(kBob, "congestion " + charlie);
        asked = lines.size() + 1;
      }
      return false;
    }, budget.Up(40s))) << "Bob's copy of Charlie's record does not reject transit tunnels\n" << report();
  }
  std::ofstream(net.RouterDir(kAlice) + "/start").put('\n');
  ASSERT_TRUE(WaitUntil([&] { return ReadLiveNetwork(alice).ok; }, budget.Up(60s))) << report();

  // Runs peer tests until message 7 shows an endpoint and the error is as expected; returns
  // what the last message 7 showed.
  auto testUntil = [&](int error) {
    const size_t before = ShownEndpoints(alice).size();
    for (int round = 0; round < 6 && !budget.Spent(); round++) {
      net.Command(kAlice, "peertest " + net.Hash(kBob));
      const bool done = WaitUntil([&] {
        const auto n = ReadLiveNetwork(alice);
        return ShownEndpoints(alice).size() > before && n.ok && n.error == error && n.status == 1;
      }, budget.Up(20s));
      if (done) break;
    }
    const auto shown = ShownEndpoints(alice);
    return shown.size() > before ? shown.back() : Shown{};
  };

  {
    SCOPED_TRACE("random ports");
    const Shown s = testUntil(3);
    ASSERT_NE(s.port, 0) << "no message 7 with an endpoint\n" << report();
    EXPECT_EQ(s.address, kNatOuter);
    EXPECT_NE(s.port, s.ours);
    const auto n = ReadLiveNetwork(alice);
    EXPECT_EQ(n.status, 1) << n.text;
    EXPECT_EQ(n.error, 3) << "symmetric NAT not reported\n" << report();
  }
  ASSERT_TRUE(ns.SetMasquerade(false));
  {
    SCOPED_TRACE("ports kept");
    const Shown s = testUntil(0);
    ASSERT_NE(s.port, 0) << "no message 7 with an endpoint\n" << report();
    EXPECT_EQ(s.address, kNatOuter);
    EXPECT_EQ(s.port, s.ours);
    const auto n = ReadLiveNetwork(alice);
    EXPECT_EQ(n.status, 1) << n.text;
    EXPECT_EQ(n.error, 0) << "symmetric NAT still reported\n" << report();
  }
  net.Stop();
}

}  // namespace

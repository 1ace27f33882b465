// Live: the SSU2 peer test, introducers, relay and hole punch in local networks of our own
// routers that speak SSU2 only. Each router's status and published introducers come from the
// live-network.txt its remote control rewrites every second.

#include <gtest/gtest.h>

#include <cstdlib>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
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
// tester and answers 68; the tests further down keep the tester and the firewalled router
// apart from the others to see OK and Firewalled. Here real routers carry messages 1 to 4 each way: the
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
    // A test that ended leaves the router not testing, with the status its last message 4
    // calls for; never an error. A code (68: Charlie knows the tester) makes the tester
    // Unknown, unless it is Firewalled already. Charlie's acceptance makes r1, reachable, OK
    // once message 5 comes, or Unknown when Charlie was in contact with it before; the forced
    // firewall of r5 ignores message 5, so it ends Firewalled. The status file is rewritten
    // every second and the log has its own thread: the two agree within a few seconds.
    auto lastCode = [&] {
      int code = -1;
      for (const auto& l : ReadLines(net.RouterDir(i) + "/zorv.log"))
        if (l.find("SSU2: Peer test 4 error code ") != std::string::npos)
          code = std::atoi(l.substr(l.find("error code ") + 11).c_str());
        else if (l.find("SSU2: Peer test 4 received from ") != std::string::npos)
          code = 0;
      return code;
    };
    auto followsTheCode = [&] {
      const auto n = Read(net, i);
      if (!n.ok || n.testing != 0) return false;
      const int code = lastCode();
      if (i == kFirewalled) return code == 0 ? n.status == 1 : code > 0 && (n.status == 1 || n.status == 2);
      return code == 0 ? n.status == 0 || n.status == 2 : code > 0 && n.status == 2;
    };
    EXPECT_TRUE(WaitUntil(followsTheCode, 10s)) << "last message 4 code " << lastCode() << "\n" << report();
    const auto n = Read(net, i);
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

bool LogShows(const std::string& routerDir, const std::string& text, const TimeBudget& budget) {
  return WaitUntil([&] { return !LogLinesWith(routerDir, text).empty(); }, budget.Up(10s));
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
  const TimeBudget budget(200s);
  // No router's tunnels, exploratory or of its shared destination, have hops (a hop passes a
  // build request on to the next hop, which it dials), so nothing but the test brings her and
  // a Charlie together: a session of theirs would make him answer 68.
  std::vector<std::string> args = {"--no-ntcp2", "--floodfills", "1", "--set", "ssu2.version=2", "--knows-4", "1",
                                   "--late-4"};
  AddZeroHopTunnels(args);
  args.push_back("--set-4");
  args.push_back("notransit=true");
  LocalNet net(kRouters, args, "ssu2ok");
  ASSERT_TRUE(net.WaitReady(budget.Up(120s))) << net.Dir();
  // Bob has a Charlie once one of the others has a session with him: they dial him now rather
  // than when their own traffic first needs him.
  for (int c : {2, 3}) {
    net.Command(kBob, "watch " + net.Hash(c));
    net.Command(c, "connect " + net.Hash(kBob));
  }
  ASSERT_TRUE(WaitUntil([&] { return net.Established(kBob, 2) || net.Established(kBob, 3); }, budget.Up(60s)))
      << Report(net, kRouters);
  // Alice starts only now, after the others' own first tests: she is nobody's Charlie there.
  std::ofstream(net.RouterDir(kAlice) + "/start").put('\n');
  ASSERT_TRUE(WaitUntil([&] { return Read(net, kAlice).ok; }, budget.Up(60s))) << Report(net, kRouters);
  const std::string alice = net.RouterDir(kAlice);
  // The test that counts is her first, the one her transports start with Bob, the only router
  // she knows. Any test after it may meet the same Charlie, who now answers 68 (her endpoint
  // was in contact within 160 s), and a 68 while she tests rightly turns her OK into Unknown:
  // so a test of the row's own starts only when hers was never sent.
  const std::string sent = "SSU2: PeerTest msg=1 sent to " + net.Hash(kBob).substr(0, 4);
  auto sentYet = [&](std::chrono::seconds limit) {
    return WaitUntil([&] { return !LogLinesWith(alice, sent).empty(); }, budget.Up(limit));
  };
  if (!sentYet(30s)) {
    net.Command(kAlice, "peertest " + net.Hash(kBob));
    ASSERT_TRUE(sentYet(30s)) << "no message 1 to Bob\n" << Report(net, kRouters);
  }
  // Nothing tests again once she is OK: the status stays for the file to show it.
  EXPECT_TRUE(WaitUntil([&] {
    const auto n = Read(net, kAlice);
    return n.ok && n.status == 0 && n.testing == 0;
  }, budget.Up(60s))) << "the tester did not end OK\n" << Report(net, kRouters);
  // The log has its own thread: a line may come a moment after the status it explains.
  EXPECT_TRUE(LogShows(alice, "SSU2: Peer test 4 received from " + net.Hash(kBob).substr(0, 4), budget));
  EXPECT_TRUE(LogShows(alice, "SSU2: PeerTest msg=5 code=0", budget)) << "no message 5 at the tester";
  EXPECT_TRUE(LogShows(alice, "SSU2: PeerTest msg=7 code=0", budget)) << "no message 7 at the tester";
  EXPECT_TRUE(LogLinesWith(alice, "SSU2: Peer test 4 error code ").empty()) << Report(net, kRouters);
  const auto n = Read(net, kAlice);
  EXPECT_EQ(n.error, 0) << n.text;
  EXPECT_TRUE(n.introducers.empty()) << n.text;
  net.Stop();
}

// r5 runs with "ssu2.firewalled4 = true": its peer test with Bob r1 (the only router it starts
// with) and an unknown Charlie ends Firewalled, and it publishes introducers among the routers
// that give relay tags (r2 to r4; the floodfill r1 introduces no one), each with the tag of its
// session and the expiry of that session's creation + 4800 s. Then r6, started only now and
// knowing only r1 to r4 and then r5's published record, has no session with r5 and no address
// to dial: its connection goes through an introducer (RelayRequest, RelayIntro, RelayResponse),
// r5 punches the hole, and the handshake that follows establishes the session.
//
// Only r5 opens sessions to r5's introducers: a session that a peer opened to it never becomes
// an introducer session, and it keeps r5 from opening one of its own to that peer. So no router
// here builds tunnels with hops, and r5's record refuses transit tunnels from its start: a
// tunnel build through r5 (the pools', or the one-hop tunnels a young router's tunnel manager
// makes through random routers, which r3 once did a second after r5's first record reached it)
// leaves r5 with fewer introducers than it looks for.
TEST(LocalNetSSU2PeerTest, FirewalledRouterPublishesIntroducersAndIsReachedThroughThem) {
  constexpr int kRouters = 6, kBob = 1, kFirewalled = 5, kAlice = 6;
  const TimeBudget budget(240s);
  // r5 and r6 carry no transit tunnels either (their records say so).
  std::vector<std::string> args = {"--no-ntcp2", "--floodfills", "1", "--set", "ssu2.version=2", "--knows-5", "1",
                                   "--set-5", "ssu2.firewalled4=true", "--late-5", "--knows-6", "1,2,3,4", "--late-6",
                                   "--set-5", "notransit=true", "--set-6", "notransit=true"};
  AddZeroHopTunnels(args);
  const unsigned long started = static_cast<unsigned long>(std::time(nullptr));
  LocalNet net(kRouters, args, "ssu2fw");
  ASSERT_TRUE(net.WaitReady(budget.Up(120s))) << net.Dir();
  for (int c : {2, 3, 4}) net.Command(kBob, "watch " + net.Hash(c));
  ASSERT_TRUE(WaitUntil([&] { return net.Established(kBob, 2) || net.Established(kBob, 3) || net.Established(kBob, 4); },
                        budget.Up(60s)))
      << Report(net, kRouters);
  // r5 starts once the others ran their own first tests, so none of them met it as a Charlie.
  std::ofstream(net.RouterDir(kFirewalled) + "/start").put('\n');
  ASSERT_TRUE(WaitUntil([&] { return Read(net, kFirewalled).ok; }, budget.Up(60s))) << Report(net, kRouters);

  bool firewalled = false;
  for (int round = 0; round < 6 && !firewalled && !budget.Spent(); round++) {
    net.Command(kFirewalled, "peertest " + net.Hash(kBob));
    firewalled = WaitUntil([&] {
      const auto n = Read(net, kFirewalled);
      return n.ok && n.status == 1 && n.testing == 0;
    }, budget.Up(15s));
  }
  ASSERT_TRUE(firewalled) << "the forced-firewall router did not end Firewalled\n" << Report(net, kRouters);
  // r5 picks new introducers among the routers it knows, and it knows r2 to r4 only if they
  // were its Charlies: it is handed their records now (its exploration would bring them a
  // minute or more later), so the sessions it opens to them ask for relay tags.
  for (int c : {2, 3, 4}) net.Command(kFirewalled, "learn " + net.RouterDir(c) + "/router.info");
  ASSERT_TRUE(WaitUntil([&] { return !Read(net, kFirewalled).introducers.empty(); }, budget.Up(120s)))
      << "no introducers published\n" << Report(net, kRouters);
  // Later rounds may add more; give them a moment, then check what is published.
  std::this_thread::sleep_for(2s);
  const auto fw = Read(net, kFirewalled);
  const unsigned long now = static_cast<unsigned long>(std::time(nullptr));
  EXPECT_GE(fw.introducers.size(), 1u) << fw.text;
  EXPECT_LE(fw.introducers.size(), 3u) << fw.text;
  EXPECT_EQ(fw.status, 1) << fw.text;
  std::set<std::string> introducers;
  for (const auto& in : fw.introducers) {
    SCOPED_TRACE(in.hash);
    introducers.insert(in.hash);
    EXPECT_NE(in.tag, 0u);
    // iExp = the session's creation + 4800: a session of this run.
    EXPECT_GE(in.exp, started + 4800);
    EXPECT_LE(in.exp, now + 4800);
    const bool relayer = in.hash == net.Hash(2) || in.hash == net.Hash(3) || in.hash == net.Hash(4);
    EXPECT_TRUE(relayer) << "not one of the routers that give relay tags";
  }
  EXPECT_EQ(introducers.size(), fw.introducers.size()) << "an introducer published twice\n" << fw.text;
  // While r5 has fewer than three introducers it opens sessions to more candidates, r6 among
  // them once r6 is known: r6 starts only when r5 looks for no more (r2 to r4 are all there).
  ASSERT_TRUE(WaitUntil([&] { return Read(net, kFirewalled).introducers.size() == 3; }, budget.Up(60s)))
      << "fewer than three introducers\n" << Report(net, kRouters);

  // Alice starts with the records of r1 to r4. r5's current record (no host, the introducers)
  // comes only once her first peer test runs, as a lookup would bring it: that test dials its
  // Bobs at once, and with r5 among them the introduction started before her sessions to the
  // introducers were up, found none to ask, and r6 then took r5 for unreachable and dropped
  // every later attempt. The floodfill may still hold an older record of r5, since a changed
  // record goes out only with r5's next publication (39 to 41 minutes after its last one).
  std::ofstream(net.RouterDir(kAlice) + "/start").put('\n');
  ASSERT_TRUE(WaitUntil([&] { return Read(net, kAlice).ok; }, budget.Up(60s))) << Report(net, kRouters);
  ASSERT_TRUE(WaitUntil([&] { return !LogLinesWith(net.RouterDir(kAlice), "SSU2: PeerTest msg=1 sent").empty(); },
                        budget.Up(30s)))
      << "r6 ran no peer test\n" << Report(net, kRouters);
  // Alice's own first peer test may have had r5 as its Charlie: a router in contact within
  // 30 s is dialled at the endpoint it came from, without introducers. Let that pass.
  ASSERT_TRUE(WaitUntil([&] { return Read(net, kAlice).testing == 0; }, budget.Up(30s))) << Report(net, kRouters);
  // The file is written after the record changes in memory: wait until it lists them.
  const auto published = Read(net, kFirewalled).introducers;
  auto fileListsIntroducers = [&] {
    std::ifstream in(net.RouterDir(kFirewalled) + "/router.info", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& i : published)
      if (bytes.find(i.hash) == std::string::npos) return false;
    return bytes.find("host=") == std::string::npos;
  };
  ASSERT_TRUE(WaitUntil(fileListsIntroducers, budget.Up(30s))) << "router.info without the introducers";
  const std::string copy = net.Dir() + "/r5-record.info";
  std::filesystem::copy_file(net.RouterDir(kFirewalled) + "/router.info", copy,
                             std::filesystem::copy_options::overwrite_existing);
  net.Command(kAlice, "learn " + copy);
  net.Command(kAlice, "watch " + net.Hash(kFirewalled));
  const std::string charlieAddr = ReadLines(net.Dir() + "/routers.txt").at(kFirewalled - 1).substr(3);
  if (!LogLinesWith(net.RouterDir(kAlice), charlieAddr.substr(0, charlieAddr.find(' ')) + ":").empty())
    std::this_thread::sleep_for(budget.Up(32s));
  bool reached = false;
  for (int round = 0; round < 8 && !reached && !budget.Spent(); round++) {
    net.Command(kAlice, "connect " + net.Hash(kFirewalled));
    reached = WaitUntil([&] { return net.Established(kAlice, kFirewalled); }, budget.Up(10s));
  }
  ASSERT_TRUE(reached) << "no session from r6 to the firewalled router\n" << Report(net, kRouters);
  const std::string alice = net.RouterDir(kAlice), charlie = net.RouterDir(kFirewalled);
  const std::string aliceShort = net.Hash(kAlice).substr(0, 4), charlieShort = net.Hash(kFirewalled).substr(0, 4);
  // The introducer passed the request on and the answer back (the log has its own thread).
  auto relayedBy = [&](const std::string& what) {
    for (int i = 2; i <= 4; i++)
      for (const auto& l : LogLinesWith(net.RouterDir(i), what.substr(0, what.find('|'))))
        if (l.find(what.substr(what.find('|') + 1)) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(WaitUntil([&] { return relayedBy("SSU2: RelayIntro nonce | from " + aliceShort + " sent to " + charlieShort); },
                        budget.Up(10s)))
      << "no RelayIntro from an introducer";
  EXPECT_TRUE(WaitUntil([&] { return relayedBy("SSU2: RelayResponse nonce | code 0 forwarded to " + aliceShort); },
                        budget.Up(10s)))
      << "no RelayResponse forwarded by an introducer";
  EXPECT_TRUE(LogShows(charlie, " for " + aliceShort + " answered with code 0", budget));
  EXPECT_TRUE(LogShows(charlie, "SSU2: Sending HolePunch to ", budget));
  EXPECT_TRUE(LogShows(alice, "SSU2: HolePunch", budget));
  EXPECT_TRUE(LogShows(alice, "SSU2: Connecting after introduction to " + net.Hash(kFirewalled), budget));
  net.Stop();
}

}  // namespace

// Live: I2CP clients (tests/live/I2CPLiveClient.py, written from the public I2CP description)
// on routers 2 and 3 of a local network of four run their own destinations over 1-hop
// tunnels: they exchange messages with byte-exact payloads and the specified statuses, answer
// the lease-set requests with signed lease sets that the floodfill (router 1) stores, look up
// destinations by hash and by name, and reconfigure a session. Meanwhile their routers reload
// (SIGHUP), and router 2's I2CP and BOB services are sent junk, over-long lengths and 1 MiB
// lines by 50 connections each while a BOB client goes on listing.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/ChildProcess.h"
#include "BOBLive.h"
#include "LiveNetwork.h"
#include "LocalNet.h"

namespace {

using namespace std::chrono_literals;
using namespace zorv_live;

constexpr int kFloodfill = 1, kA = 2, kB = 3, kC = 4;

// What the routers logged of lease-set lookups and publications, for a failed check: the
// network's directory does not outlive a CI run.
std::string LookupTrail(const LocalNet& net) {
  std::string out;
  for (int i : {kFloodfill, kA, kC}) {
    out += "-- router " + std::to_string(i) + "\n";
    int n = 0;
    for (const auto& l : ReadLines(net.RouterDir(i) + "/zorv.log"))
      if ((l.find("Destination: ") != std::string::npos && l.find("/debug - ") == std::string::npos) ||
          l.find("NetDb: LeaseSet2 updated") != std::string::npos || l.find("I2CP: Address") != std::string::npos ||
          l.find("Publish") != std::string::npos)
        if (++n <= 80) out += l + "\n";
  }
  return out;
}

TEST(I2CPLive, TwoClientsMessagesLookupsReloadAndBadInput) {
  if (std::system("/usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-cryptography is not installed";
  TimeBudget budget(280s);
  std::vector<std::string> args = {"--no-restart", "--floodfills", "1", "--tunnel-hops", "1", "--server-tunnel",
                                   std::to_string(kC) + ":site:{spare:0}", "--host", "site.i2p:site"};
  for (const char* kv : {"i2cp.enabled=true", "bob.enabled=true", "shareddest.inbound.length=1",
                         "shareddest.outbound.length=1", "httpproxy.enabled=false", "socksproxy.enabled=false"}) {
    args.push_back("--set");
    args.push_back(kv);
  }
  LocalNet net(4, args, "i2cp");
  ASSERT_TRUE(net.WaitReady(budget.Up(120s))) << net.Dir();
  const std::string i2cpA = ServiceOf(net, kA, "i2cp"), i2cpB = ServiceOf(net, kB, "i2cp"),
                    i2cpC = ServiceOf(net, kC, "i2cp"), bobA = ServiceOf(net, kA, "bob");
  ASSERT_FALSE(i2cpA.empty() || i2cpB.empty() || i2cpC.empty() || bobA.empty()) << net.Dir();
  const std::string siteB32 = ServerTunnelAddress(net, "site");
  ASSERT_EQ(siteB32.size(), 60u) << net.Dir();
  // The lookups by name need the site's lease set at the floodfill. Router 4 can publish it well
  // after the network is ready (a destination not ready yet tries again 11 s later; a second
  // publication waits out the 20 s spacing): wait for the store before the client starts.
  ASSERT_TRUE(WaitUntil(
      [&] { return !LogLinesWith(net.RouterDir(kFloodfill), "NetDb: LeaseSet2 updated: " + siteB32.substr(0, 52)).empty(); },
      budget.Up(90s)))
      << "the floodfill never stored the site's lease set; " << net.Dir();

  const std::string log = net.Dir() + "/i2cp-client.log";
  zorv_test::ChildProcess client(
      {"/usr/bin/python3", std::string(ZORV_SOURCE_DIR) + "/tests/live/I2CPLiveClient.py",
       i2cpA, i2cpB, i2cpC, "site.i2p", siteB32},
      log);
  const auto clientSaid = [&](const std::string& text) {
    for (const auto& l : ReadLines(log))
      if (l.rfind(text, 0) == 0) return true;
    return false;
  };
  const auto clientEnded = [&] { return clientSaid("done") || !client.Running(); };

  // Once the first message went through: both routers reload, and router 2's services get
  // the bad connections while the client goes on.
  ASSERT_TRUE(WaitUntil([&] { return clientSaid("ok A to B") || clientSaid("fail") || clientEnded(); },
                        budget.Up(200s)))
      << net.Dir();
  ASSERT_TRUE(clientSaid("ok A to B")) << ReadLines(log).size() << " lines in " << log;
  for (int i : {kA, kB}) {
    const pid_t pid = RouterPid(net, i);
    ASSERT_GT(pid, 0) << net.Dir();
    ASSERT_EQ(kill(pid, SIGHUP), 0);
  }

  std::atomic<bool> badDone{false};
  std::atomic<int> listsDone{0}, listsFailed{0};
  std::thread bobClient([&] {
    // a well-behaved BOB client beside the bad ones
    BobLines bob(bobA);
    if (!bob.Ok()) {
      listsFailed++;
      return;
    }
    bob.Line();  // greeting
    bob.Line();  // OK
    while (!badDone || listsDone < 20) {
      bob.Send("list");
      std::string l;
      while (!(l = bob.Line()).empty() && l != "OK Listing done") {
      }
      if (l.empty()) {
        listsFailed++;
        return;
      }
      listsDone++;
    }
  });
  std::mt19937 rng(42);
  int closedI2cp = 0, closedBob = 0;
  for (int k = 0; k < 50; k++) {
    // junk without the protocol byte, and a frame header announcing 65536 bytes
    std::string junk = RandomBytes(512, rng, true);
    if (junk[0] == '\x2a') junk[0] = '\x2b';
    const std::string longFrame = std::string("\x2a\x00\x01\x00\x00\x05", 6) + RandomBytes(1000, rng, true);
    closedI2cp += SendAndSeeClosed(i2cpA, k % 2 ? junk : longFrame);
    // a 1 MiB line to BOB
    closedBob += SendAndSeeClosed(bobA, RandomBytes(1 << 20, rng, false) + "\n");
  }
  badDone = true;
  bobClient.join();
  EXPECT_EQ(closedI2cp, 50);
  EXPECT_EQ(closedBob, 50);
  EXPECT_EQ(listsFailed, 0);
  EXPECT_GE(listsDone, 20);

  ASSERT_TRUE(WaitUntil(clientEnded, budget.Up(250s))) << net.Dir();
  client.Stop();
  const auto lines = ReadLines(log);
  std::string all, destA, destB;
  for (const auto& l : lines) {
    all += l + "\n";
    if (l.rfind("dest A ", 0) == 0) destA = l.substr(7);
    if (l.rfind("dest B ", 0) == 0) destB = l.substr(7);
  }
  EXPECT_EQ(all.find("fail"), std::string::npos) << all << LookupTrail(net);
  EXPECT_TRUE(clientSaid("done")) << all;
  for (const char* check :
       {"ok before a lease set", "ok lease sets requested and answered", "ok A to B", "ok B to A",
        "ok nonce 0 gets no status", "ok nonce 0 payload delivered", "ok statuses of the message after nonce 0",
        "ok unknown remote: 1 then 21", "ok 62687 bytes: 5", "ok 62687 bytes: one status", "ok reconfigured",
        "ok reconfigure with a bad signature refused", "ok A to B after reconfigure",
        "ok HostLookup by hash, session", "ok HostLookup by hash, 0xFFFF", "ok HostLookup by name, session",
        "ok HostLookup by name, 0xFFFF", "ok HostLookup of A from a third router", "ok HostLookup type 1 b33 gives 1",
        "ok HostLookup type 2 gives 1", "ok HostLookup type 3 gives 1", "ok HostLookup type 4 gives 1",
        "ok short HostLookup gives 1", "ok DestLookup of B", "ok DestLookup of an unknown hash: 32 bytes",
        "ok session A destroyed", "ok session B destroyed"})
    EXPECT_TRUE(clientSaid(check)) << check << "\n" << all;

  // the floodfill stored both clients' lease sets (its log names them without ".b32.i2p")
  ASSERT_EQ(destA.size(), 60u) << all;
  ASSERT_EQ(destB.size(), 60u) << all;
  for (const auto& d : {destA, destB})
    EXPECT_FALSE(LogLinesWith(net.RouterDir(kFloodfill), "NetDb: LeaseSet2 updated: " + d.substr(0, 52)).empty())
        << d << " in " << net.Dir();
  // the reloads happened while the sessions ran; the bad input left its log lines
  for (int i : {kA, kB})
    EXPECT_FALSE(LogLinesWith(net.RouterDir(i), "Daemon: Got SIGHUP").empty()) << net.RouterDir(i);
  EXPECT_FALSE(LogLinesWith(net.RouterDir(kA), "I2CP: Payload of 62687 bytes exceeds 62686").empty());
  EXPECT_GE(LogLinesWith(net.RouterDir(kA), "I2CP: Wrong protocol byte").size(), 25u);
  EXPECT_GE(LogLinesWith(net.RouterDir(kA), "I2CP: Unexpected payload length 65536").size(), 25u);
  EXPECT_GE(LogLinesWith(net.RouterDir(kA), "BOB: Command channel read error: line of more than").size(), 50u);
  net.Stop();
  EXPECT_FALSE(net.Running());
}

}  // namespace

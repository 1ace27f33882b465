// Live: two local destinations on two routers of a local network find each other through the
// network's floodfills and talk through real tunnels: over 2-hop tunnels repliable datagrams
// arrive with the sender's true address and a stream carries a fixed pattern byte-exact to its
// end; over 1-hop tunnels a 64 MiB stream does. The routers' remote control starts the
// destinations and writes what reaches them.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <set>
#include <sstream>
#include <string>

#include "LocalNet.h"

namespace {

using namespace std::chrono_literals;
using namespace zorv_live;

// The ident hash of a destination named on router i once it reports ready, or "".
std::string ReadyDestination(const LocalNet& net, int i, const std::string& name) {
  const auto lines = ReadLines(net.RouterDir(i) + "/live-dest-" + name + ".txt");
  if (lines.empty()) return "";
  std::istringstream words(lines[0]);
  std::string hash, state;
  words >> hash >> state;
  return state == "ready" ? hash : "";
}

struct Datagram {
  std::string from;
  uint32_t seq = 0;
  size_t len = 0;
};

std::vector<Datagram> Datagrams(const LocalNet& net, int i, const std::string& name) {
  std::vector<Datagram> out;
  for (const auto& l : ReadLines(net.RouterDir(i) + "/live-datagrams-" + name + ".txt")) {
    std::istringstream words(l);
    Datagram d;
    words >> d.from >> d.seq >> d.len;
    if (words) out.push_back(d);
  }
  return out;
}

// Starts destination `na` on router ra and `nb` on router rb with tunnels of `hops` hops and
// waits until both are ready; their ident hashes go to a and b.
bool StartPair(LocalNet& net, int ra, const std::string& na, int rb, const std::string& nb, int hops, std::string& a,
               std::string& b) {
  net.Command(ra, "destination " + na + " " + std::to_string(hops));
  net.Command(rb, "destination " + nb + " " + std::to_string(hops));
  return WaitUntil(
      [&] {
        a = ReadyDestination(net, ra, na);
        b = ReadyDestination(net, rb, nb);
        return !a.empty() && !b.empty();
      },
      180s);
}

// Sends a stream of `bytes` from na on router ra to nb on router rb and waits until nb has read
// it to its end intact; prints the rate.
void StreamArrives(LocalNet& net, int ra, const std::string& na, int rb, const std::string& nb, const std::string& b,
                   uint64_t bytes, std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  net.Command(ra, "stream " + na + " " + b + " " + std::to_string(bytes));
  const std::string want = std::to_string(bytes) + " intact";
  const std::string received = net.RouterDir(rb) + "/live-streams-" + nb + ".txt";
  const bool arrived = WaitUntil(
      [&] {
        for (const auto& l : ReadLines(received))
          if (l == want) return true;
        return false;
      },
      limit);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string seen;
  for (const auto& l : ReadLines(received)) seen += l + "; ";
  for (const auto& l : ReadLines(net.RouterDir(ra) + "/live-streamsend-" + na + ".txt")) seen += "sender: " + l + "; ";
  EXPECT_TRUE(arrived) << seen << net.Dir();
  if (arrived)
    std::printf("[ dest ] stream of %llu bytes in %.1f s: %.2f MB/s\n", (unsigned long long)bytes, s,
                double(bytes) / s / 1e6);
}

TEST(LocalNetDestinations, DatagramsAndAStreamBetweenTwoRouters) {
  constexpr int kRouters = 6;
  // --no-restart here and below: restarting a router that dialled too early would lose the
  // tunnels the others had built through it (see localnet.sh --help).
  LocalNet net(kRouters, {"--no-restart", "--floodfills", "2"}, "dest");
  ASSERT_TRUE(net.WaitReady()) << net.Dir();
  // a on router 3, b on router 5: neither is a floodfill
  std::string a, b;
  ASSERT_TRUE(StartPair(net, 3, "a", 5, "b", 2, a, b)) << "destinations not ready: " << net.Dir();

  // Until b's lease set is stored and found, a's first datagrams may be lost with the lookup:
  // one a few seconds until the first arrives.
  const bool first = WaitUntil(
      [&] {
        if (!Datagrams(net, 5, "b").empty()) return true;
        net.Command(3, "datagram a " + b + " 1");
        std::this_thread::sleep_for(4s);
        return !Datagrams(net, 5, "b").empty();
      },
      150s);
  ASSERT_TRUE(first) << "no datagram from a reached b: " << net.Dir();

  const size_t before = Datagrams(net, 5, "b").size();
  constexpr int kBurst = 50;
  net.Command(3, "datagram a " + b + " " + std::to_string(kBurst));
  WaitUntil([&] { return Datagrams(net, 5, "b").size() >= before + kBurst; }, 60s);
  const auto got = Datagrams(net, 5, "b");
  std::set<uint32_t> seqs;
  for (size_t k = 0; k < got.size(); k++) {
    EXPECT_EQ(got[k].from, a) << "a datagram names another sender";
    EXPECT_EQ(got[k].len, 1024u);
    if (k >= before) seqs.insert(got[k].seq);
  }
  std::printf("[ dest ] %zu of %d datagrams of the burst arrived\n", seqs.size(), kBurst);
  // the network loses nothing by itself; a tunnel replaced in the middle may drop a few
  EXPECT_GE(seqs.size(), size_t(kBurst * 9 / 10)) << net.Dir();

  // A stream from a to b: every byte of the pattern, in order, then its end.
  uint64_t bytes = 4u << 20;
  if (const char* e = std::getenv("ZORV_LIVE_STREAM_BYTES")) bytes = std::strtoull(e, nullptr, 10);
  StreamArrives(net, 3, "a", 5, "b", b, bytes, 240s);
  net.Stop();
  EXPECT_FALSE(net.Running());
}

TEST(LocalNetDestinations, SixtyFourMiBStreamOverOneHopTunnels) {
  if (!std::getenv("ZORV_LIVE_LONG_STREAM"))
    GTEST_SKIP() << "set ZORV_LIVE_LONG_STREAM=1: six routers and a 64 MiB stream take two minutes or more";
  LocalNet net(6, {"--no-restart", "--floodfills", "2"}, "dest1hop");
  // on a loaded machine the six routers take longer to find each other
  ASSERT_TRUE(net.WaitReady(240s)) << net.Dir();
  std::string c, d;
  ASSERT_TRUE(StartPair(net, 4, "c", 6, "d", 1, c, d)) << "destinations not ready: " << net.Dir();
  // the first lookup may come before d's lease set is stored: a small stream until one arrives
  const bool reached = WaitUntil(
      [&] {
        net.Command(4, "stream c " + d + " 1024");
        std::this_thread::sleep_for(6s);
        for (const auto& l : ReadLines(net.RouterDir(6) + "/live-streams-d.txt"))
          if (l == "1024 intact") return true;
        return false;
      },
      120s);
  ASSERT_TRUE(reached) << "no stream from c reached d: " << net.Dir();
  // at 1 MB/s a minute; a loaded machine may give a quarter of that
  StreamArrives(net, 4, "c", 6, "d", d, 64u << 20, 420s);
  net.Stop();
  EXPECT_FALSE(net.Running());
}

}  // namespace

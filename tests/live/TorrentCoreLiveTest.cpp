// Live: our peer wire against python3-libtorrent in plain TCP mode, carried by client and
// server tunnels of a local network of three routers (1-hop tunnels). Router 2 runs the
// torrents engine (a torrents section in its tunnels.d) seeding torrent "one" (8 MiB in three
// files); libtorrent on 127.0.0.1 downloads it through a client tunnel on router 1 that leads to
// the engine's port 6881. The engine downloads torrent "two" from a second libtorrent behind a
// server tunnel on router 1, which an HTTP tracker behind a server tunnel on router 3 (trk.i2p)
// names. Both arrive with equal SHA-1 sums, libtorrent sees the fast extension's have all and
// have none, and peers on router 3's client tunnel sending junk, a wrong protocol string and a
// 65536-byte length are closed by the engine with their log lines while the transfers run.
// Skipped without python3-libtorrent.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/ChildProcess.h"
#include "LiveKeys.h"
#include "LiveNetwork.h"
#include "LiveNginx.h"
#include "LiveTorrent.h"
#include "LocalNet.h"

namespace {

using namespace std::chrono_literals;
using namespace zorv_live;

// Whether a line of the file holds the text.
bool HasLineWith(const std::string& path, const std::string& text) {
  for (const auto& l : ReadLines(path))
    if (l.find(text) != std::string::npos) return true;
  return false;
}

std::string TunnelAddress(const LocalNet& net, const std::string& name) {
  for (const auto& l : ReadLines(net.Dir() + "/tunnels.txt")) {
    std::istringstream words(l);
    std::string n, kind, router, hostPort, address;
    words >> n >> kind >> router >> hostPort >> address;
    if (n == name && kind == "server") return address;
  }
  return "";
}

// A client tunnel to port 6881 of a destination, in router i's tunnels.d, read at its SIGHUP.
void AddClientTunnel(const LocalNet& net, int i, const std::string& name, int port, const std::string& b32) {
  const std::string dir = net.RouterDir(i) + "/tunnels.d";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/" + name + ".conf") << "[" << name << "]\ntype = client\naddress = 127.0.0.1\nport = " << port
                                            << "\ndestination = " << b32 << "\ndestinationport = 6881\nkeys = transient-"
                                            << name << "\ninbound.length = 1\noutbound.length = 1\n";
  const auto pid = ReadLines(net.RouterDir(i) + "/zorv.pid");
  if (!pid.empty()) kill(pid_t(std::stol(pid[0])), SIGHUP);
}

TEST(LocalNetTorrentCore, LibtorrentBothWaysThroughTunnels) {
  if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed";
  TimeBudget budget(270s);
  constexpr int kPeer = 1, kEngine = 2, kTracker = 3;
  std::string work;
  LocalNet net(
      3,
      {"--no-restart", "--tunnel-hops", "1", "--server-tunnel", "1:lt:{spare:0}", "--server-tunnel", "3:trk:{spare:3}",
       "--host", "trk.i2p:trk", "--set", "shareddest.inbound.length=1", "--set", "shareddest.outbound.length=1", "--set",
       "httpproxy.enabled=false", "--set", "socksproxy.enabled=false"},
      "torrent", false, [&](const LocalNet& n) {
        // the torrents (libtorrent's own maker) and the engine's section, before the first start
        work = n.Dir() + "/work";
        const std::string engineDir = n.RouterDir(kEngine) + "/torrents";
        MakeTorrent(work, "one", 1);
        MakeTorrent(work, "two", 2);
        WriteTorrentsSection(n.RouterDir(kEngine), engineDir, "trackers = http://trk.i2p/announce\ndht = false\n");
        std::filesystem::copy(work + "/one", engineDir + "/one", std::filesystem::copy_options::recursive);
        std::filesystem::copy_file(work + "/one.torrent", engineDir + "/one.torrent");
        std::filesystem::copy_file(work + "/two.torrent", engineDir + "/two.torrent");
      });
  const std::vector<std::string> one = TorrentSums(work, "one"), two = TorrentSums(work, "two");
  ASSERT_TRUE(AllSums(one) && AllSums(two)) << "the torrents were not made: " << net.Dir();
  const std::string oneHash = InfoHash(work + "/one.torrent");
  ASSERT_EQ(oneHash.size(), 40u);

  ASSERT_TRUE(net.WaitReady(budget.Up(120s))) << net.Dir();
  const Keys engine = ReadKeys(net.RouterDir(kEngine) + "/torrents.dat");
  ASSERT_EQ(engine.hash52.size(), 52u) << "the engine wrote no keys: " << net.Dir();

  // the tracker names libtorrent's server tunnel; libtorrent "two" seeds behind it
  std::ofstream(net.Dir() + "/peer.txt") << TunnelAddress(net, "lt") << "\n";
  zorv_test::ChildProcess tracker({"/usr/bin/python3", TorrentHelper(), "tracker", std::to_string(net.SparePort(3)),
                                   net.Dir() + "/peer.txt", net.Dir() + "/announces.log"},
                                  net.Dir() + "/tracker.out");
  const std::string seedLog = net.Dir() + "/lt-seed.log", leechLog = net.Dir() + "/lt-leech.log";
  zorv_test::ChildProcess seed({"/usr/bin/python3", TorrentHelper(), "peer", std::to_string(net.SparePort(0)),
                                work + "/two.torrent", work, "260"},
                               seedLog);
  // libtorrent "one" fetches from the engine through router 1's client tunnel
  std::filesystem::create_directories(net.Dir() + "/got");
  AddClientTunnel(net, kPeer, "engcli", net.SparePort(2), engine.hash52 + ".b32.i2p");
  AddClientTunnel(net, kTracker, "junkcli", net.SparePort(4), engine.hash52 + ".b32.i2p");
  zorv_test::ChildProcess leech({"/usr/bin/python3", TorrentHelper(), "peer", std::to_string(net.SparePort(1)),
                                 work + "/one.torrent", net.Dir() + "/got", "260", std::to_string(net.SparePort(2))},
                                leechLog);

  // peers of their own destination (router 3's client tunnel) sending what the engine refuses
  const std::string engineDir = net.RouterDir(kEngine);
  auto closedWith = [&](const std::string& kind, const std::string& line, size_t before) {
    return WaitUntil(
        [&] {
          Shell("timeout 70 /usr/bin/python3 '" + TorrentHelper() + "' junk " + std::to_string(net.SparePort(4)) + " " + kind +
                " " + oneHash + " >/dev/null 2>&1");
          if (LogLinesWith(engineDir, line).size() > before) return true;
          std::this_thread::sleep_for(1s);  // the tunnel may not lead there yet
          return false;
        },
        budget.Up(90s));
  };
  const std::string protocolLine = "Torrents: Unexpected handshake protocol string";
  EXPECT_TRUE(closedWith("junk", protocolLine, 0)) << "junk: " << net.Dir();
  EXPECT_TRUE(closedWith("protocol", protocolLine, LogLinesWith(engineDir, protocolLine).size())) << net.Dir();
  EXPECT_TRUE(closedWith("length", "Torrents: Unexpected received message length 65536", 0)) << net.Dir();

  const bool gotOne = WaitUntil(
      [&] {
        const auto lines = ReadLines(leechLog);
        return std::find(lines.begin(), lines.end(), "finished") != lines.end();  // the helper's own line
      },
      budget.Up(200s));
  EXPECT_TRUE(gotOne) << "libtorrent did not complete torrent one: " << leechLog;
  if (gotOne) {
    EXPECT_EQ(TorrentSums(net.Dir() + "/got", "one"), one);
    EXPECT_TRUE(HasLineWith(leechLog, "<== HAVE_ALL")) << "the seeding engine sent no have all";
  }
  const std::string engineTwo = net.RouterDir(kEngine) + "/torrents";
  const bool gotTwo = WaitUntil([&] { return TorrentSums(engineTwo, "two") == two; }, budget.Up(200s));
  EXPECT_TRUE(gotTwo) << "the engine did not complete torrent two: " << net.Dir();
  EXPECT_FALSE(ReadLines(net.Dir() + "/announces.log").empty()) << "no announce reached the tracker";
  if (gotTwo) {
    EXPECT_TRUE(HasLineWith(seedLog, "<== HAVE_NONE")) << "the empty engine sent no have none";
  }
}

}  // namespace

// Live: python3-libtorrent in plain TCP mode between two torrents engines of a local network
// of three routers (1-hop tunnels). Router 1 carries libtorrent's tunnels and the HTTP tracker
// trk.i2p; A (router 2) has an engine "seed" with torrent "one" (8 MiB in three files), C
// (router 3) a fresh engine "fresh" with an empty directory. libtorrent leeches the torrent
// from A's engine through a client tunnel of router 1; once it has all of it, one's .torrent
// is added to C's engine through its RPC server (transmission-remote), and the engine, which
// learns no peer but libtorrent's server tunnel from the tracker, downloads the torrent from
// libtorrent. C's files have A's SHA-256 sums. Skipped without python3-libtorrent or
// transmission-remote.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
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
namespace fs = std::filesystem;

TEST(LocalNetTorrents, LibtorrentLeechesFromOneEngineThenSeedsAFreshOne) {
  if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed";
  if (access("/usr/bin/transmission-remote", X_OK) != 0) GTEST_SKIP() << "transmission-cli is not installed";
  TimeBudget budget(280s);
  constexpr int kPeer = 1, kA = 2, kC = 3;
  std::string work;
  LocalNet net(3, {"--no-restart",    "--tunnel-hops",   "1",
                   "--server-tunnel", "1:lt:{spare:0}",
                   "--server-tunnel", "1:trk:{spare:3}",
                   "--host",          "trk.i2p:trk",
                   "--torrents",      "2:seed",
                   "--torrents",      "3:fresh",
                   "--tunnel-option", "fresh:trackers=http://trk.i2p/announce",
                   "--tunnel-option", "fresh:dht=false",
                   "--tunnel-option", "seed:dht=false",
                   "--tunnel-option", "fresh:rpcport={spare:6}",
                   "--tunnel-option", "fresh:rpcpath=transmission",
                   "--set",           "shareddest.inbound.length=1",
                   "--set",           "shareddest.outbound.length=1",
                   "--set",           "httpproxy.enabled=false",
                   "--set",           "socksproxy.enabled=false"},
               "torrents-lt", false, [&](const LocalNet& n) {
                 // A seeds from the files and the .torrent in its engine's directory (the engine
                 // starts with the routers' second start)
                 work = n.Dir() + "/work";
                 MakeTorrent(work, "one", 7);
                 const fs::path seedDir = fs::path(n.RouterDir(kA)) / "seed";
                 fs::create_directories(seedDir);
                 fs::copy(work + "/one", seedDir / "one", fs::copy_options::recursive);
                 fs::copy_file(work + "/one.torrent", seedDir / "one.torrent");
               });
  const std::vector<std::string> sums = TorrentSums(work, "one", "sha256sum");
  ASSERT_TRUE(AllSums(sums)) << "the torrent was not made: " << net.Dir();
  const fs::path freshDir = fs::path(net.RouterDir(kC)) / "fresh";

  ASSERT_TRUE(net.WaitReady(budget.Up(120s))) << net.Dir();
  Keys seed;
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (!fs::exists(net.RouterDir(kA) + "/seed.dat")) return false;
        seed = ReadKeys(net.RouterDir(kA) + "/seed.dat");
        return seed.hash52.size() == 52;
      },
      budget.Up(60s)))
      << "A's engine wrote no keys: " << net.Dir();

  // the tracker names libtorrent's server tunnel, and nothing else
  std::ofstream(net.Dir() + "/peer.txt") << TunnelAddress(net, "lt") << "\n";
  zorv_test::ChildProcess tracker({"/usr/bin/python3", TorrentHelper(), "tracker", std::to_string(net.SparePort(3)),
                                   net.Dir() + "/peer.txt", net.Dir() + "/announces.log"},
                                  net.Dir() + "/tracker.out");
  AddClientTunnel(net, kPeer, "seedcli", net.SparePort(2), seed.hash52 + ".b32.i2p");
  const std::string got = net.Dir() + "/got", ltLog = net.Dir() + "/lt.log";
  fs::create_directories(got);
  zorv_test::ChildProcess lt({"/usr/bin/python3", TorrentHelper(), "peer", std::to_string(net.SparePort(0)),
                              work + "/one.torrent", got, "270", std::to_string(net.SparePort(2))},
                             ltLog);
  const bool leeched = WaitUntil([&] { return Printed(ltLog, "finished"); }, budget.Up(200s));
  ASSERT_TRUE(leeched) << "libtorrent did not get the torrent from A: " << ltLog;
  EXPECT_EQ(TorrentSums(got, "one", "sha256sum"), sums);
  EXPECT_TRUE(ReadLines(net.Dir() + "/announces.log").empty()) << "an announce before C had the torrent";

  ASSERT_FALSE(fs::exists(freshDir / "one")) << net.Dir();
  const std::string add = "timeout 20 transmission-remote 127.0.0.1:" + std::to_string(net.SparePort(6)) + " -a '" +
                          work + "/one.torrent' 2>&1";
  std::string added;
  ASSERT_TRUE(WaitUntil([&] { return (added = Shell(add)).find("success") != std::string::npos; }, budget.Up(30s)))
      << "C's engine took no torrent: " << added;
  const bool seeded =
      WaitUntil([&] { return TorrentSums(freshDir.string(), "one", "sha256sum") == sums; }, budget.Up(200s));
  EXPECT_TRUE(seeded) << "C's engine did not get the torrent from libtorrent: " << net.Dir();
  EXPECT_FALSE(ReadLines(net.Dir() + "/announces.log").empty()) << "C did not announce";
}

}  // namespace

// Live: our peer wire against python3-libtorrent in plain TCP mode, carried by client and
// server tunnels of a local network of three routers (1-hop tunnels). Router 2 runs the
// torrents engine (a torrents section in its tunnels.d) seeding torrent "one" (8 MiB in three
// files); libtorrent on 127.0.0.1 downloads it through a client tunnel on router 1 that leads to
// the engine's port 6881. The engine downloads torrent "two" from a second libtorrent behind a
// server tunnel on router 1, which an HTTP tracker behind a server tunnel on router 3 (trk.i2p)
// names. Both arrive with equal SHA-1 sums, libtorrent sees the fast extension's have all and
// have none, and peers on router 3's client tunnel sending junk, a wrong protocol string and a
// 65536-byte length are closed by the engine with their log lines while the transfers run.
// Below it: magnets without metadata both ways, and transmission-daemon as a second peer.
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

// The arguments of a network of three routers with 1-hop tunnels and the HTTP tracker trk.i2p
// behind a server tunnel on router 3, plus more.
std::vector<std::string> CoreNetArgs(std::vector<std::string> more) {
  std::vector<std::string> args = {"--no-restart",    "--tunnel-hops",
                                   "1",
                                   "--server-tunnel", "3:trk:{spare:3}",
                                   "--host",          "trk.i2p:trk",
                                   "--set",           "shareddest.inbound.length=1",
                                   "--set",           "shareddest.outbound.length=1",
                                   "--set",           "httpproxy.enabled=false",
                                   "--set",           "socksproxy.enabled=false"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// A network namespace for transmission-daemon, joined to ours by a veth pair: transmission
// dials no peer on a loopback address, so its side of the pair (Inner) and ours (Outer) carry
// its peer connections, tracker queries and RPC. Removed with the object, and at the next
// start when a test process died before (its pid is in the name).
class PeerNamespace {
 public:
  PeerNamespace() {
    RemoveStale();
    m_Name = std::string(kPrefix) + std::to_string(getpid());
    const std::string net = "10.213." + std::to_string(getpid() % 250) + ".";
    m_Outer = net + "1";
    m_Inner = net + "2";
    const std::string outerLink = "zlt" + std::to_string(getpid());
    for (const std::string& step :
         {"ip netns add " + m_Name, "ip -n " + m_Name + " link set lo up",
          "ip link add " + outerLink + " type veth peer name inner0 netns " + m_Name,
          "ip addr add " + m_Outer + "/30 dev " + outerLink, "ip link set " + outerLink + " up",
          "ip -n " + m_Name + " addr add " + m_Inner + "/30 dev inner0", "ip -n " + m_Name + " link set inner0 up"})
      if (std::system((step + " >/dev/null 2>&1").c_str()) != 0) {
        m_Error = "failed: " + step;
        return;
      }
  }
  ~PeerNamespace() { std::system(("ip netns del " + m_Name + " >/dev/null 2>&1").c_str()); }
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  const std::string& Error() const { return m_Error; }
  const std::string& Name() const { return m_Name; }
  const std::string& Inner() const { return m_Inner; }
  const std::string& Outer() const { return m_Outer; }

 private:
  static constexpr const char* kPrefix = "zorvlt";
  static void RemoveStale() {
    std::istringstream names(Shell("ip netns list 2>/dev/null"));
    for (std::string line; std::getline(names, line);) {
      const std::string name = line.substr(0, line.find(' '));
      if (name.rfind(kPrefix, 0) != 0) continue;
      const pid_t pid = pid_t(std::atoi(name.c_str() + std::string(kPrefix).size()));
      if (pid > 0 && kill(pid, 0) != 0) std::system(("ip netns del " + name + " >/dev/null 2>&1").c_str());
    }
  }

  std::string m_Name, m_Inner, m_Outer, m_Error;
};

// transmission-daemon's settings: no DHT, local peer discovery, peer exchange, port mapping or
// uTP, no encryption asked for, the peer port and the RPC server (no authentication) on the
// given address, its own folder for everything.
void WriteTransmissionSettings(const std::string& confDir, const std::string& address, int peerPort, int rpcPort,
                               const std::string& downloadDir) {
  std::filesystem::create_directories(confDir);
  std::ofstream(confDir + "/settings.json")
      << "{\"dht-enabled\": false, \"lpd-enabled\": false, \"pex-enabled\": false, \"port-forwarding-enabled\": "
         "false,\n"
      << " \"utp-enabled\": false, \"encryption\": 0, \"blocklist-enabled\": false,\n"
      << " \"peer-port\": " << peerPort << ", \"peer-port-random-on-start\": false, \"bind-address-ipv4\": \""
      << address << "\",\n \"rpc-port\": " << rpcPort << ", \"rpc-bind-address\": \"" << address
      << "\", \"rpc-authentication-required\": false,\n"
      << " \"rpc-whitelist-enabled\": false, \"rpc-host-whitelist-enabled\": false, \"download-dir\": \"" << downloadDir
      << "\",\n \"incomplete-dir-enabled\": false, \"start-added-torrents\": true, \"message-level\": 3}\n";
}

TEST(LocalNetTorrentCore, LibtorrentBothWaysThroughTunnels) {
  if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed";
  TimeBudget budget(270s);
  constexpr int kPeer = 1, kEngine = 2, kTracker = 3;
  std::string work;
  LocalNet net(3, CoreNetArgs({"--server-tunnel", "1:lt:{spare:0}"}), "torrent", false, [&](const LocalNet& n) {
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

  const bool gotOne = WaitUntil([&] { return Printed(leechLog, "finished"); }, budget.Up(200s));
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

// Magnets without metadata both ways: libtorrent fetches torrent "one"'s info over ut_metadata
// from the engine (through router 1's client tunnel) and then its files; the engine, given only
// the magnet of "two" through its RPC server, fetches the info from libtorrent behind router 1's
// server tunnel, found through trk.i2p. A peer of router 3 asking for a piece past the end of
// "one" with the fast extension gets a reject request.
TEST(LocalNetTorrentCore, MagnetsFetchTheInfoOverUtMetadataBothWays) {
  if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed";
  TimeBudget budget(270s);
  constexpr int kPeer = 1, kEngine = 2, kTracker = 3;
  std::string work;
  LocalNet net(3, CoreNetArgs({"--server-tunnel", "1:lt:{spare:0}"}), "magnet", false, [&](const LocalNet& n) {
    work = n.Dir() + "/work";
    const std::string engineDir = n.RouterDir(kEngine) + "/torrents";
    MakeTorrent(work, "one", 1);
    MakeTorrent(work, "two", 2);
    WriteTorrentsSection(n.RouterDir(kEngine), engineDir,
                         "dht = false\nrpcport = " + std::to_string(n.SparePort(6)) + "\nrpcpath = transmission\n");
    std::filesystem::copy(work + "/one", engineDir + "/one", std::filesystem::copy_options::recursive);
    std::filesystem::copy_file(work + "/one.torrent", engineDir + "/one.torrent");
  });
  const std::vector<std::string> one = TorrentSums(work, "one"), two = TorrentSums(work, "two");
  ASSERT_TRUE(AllSums(one) && AllSums(two)) << "the torrents were not made: " << net.Dir();
  const std::string oneHash = InfoHash(work + "/one.torrent"), twoHash = InfoHash(work + "/two.torrent");
  ASSERT_EQ(oneHash.size(), 40u);
  ASSERT_EQ(twoHash.size(), 40u);

  ASSERT_TRUE(net.WaitReady(budget.Up(120s))) << net.Dir();
  const Keys engine = ReadKeys(net.RouterDir(kEngine) + "/torrents.dat");
  ASSERT_EQ(engine.hash52.size(), 52u) << "the engine wrote no keys: " << net.Dir();

  std::ofstream(net.Dir() + "/peer.txt") << TunnelAddress(net, "lt") << "\n";
  zorv_test::ChildProcess tracker({"/usr/bin/python3", TorrentHelper(), "tracker", std::to_string(net.SparePort(3)),
                                   net.Dir() + "/peer.txt", net.Dir() + "/announces.log"},
                                  net.Dir() + "/tracker.out");
  const std::string seedLog = net.Dir() + "/lt-seed.log", leechLog = net.Dir() + "/lt-magnet.log";
  zorv_test::ChildProcess seed({"/usr/bin/python3", TorrentHelper(), "peer", std::to_string(net.SparePort(0)),
                                work + "/two.torrent", work, "260"},
                               seedLog);
  std::filesystem::create_directories(net.Dir() + "/got");
  AddClientTunnel(net, kPeer, "engcli", net.SparePort(2), engine.hash52 + ".b32.i2p");
  AddClientTunnel(net, kTracker, "junkcli", net.SparePort(4), engine.hash52 + ".b32.i2p");
  zorv_test::ChildProcess leech(
      {"/usr/bin/python3", TorrentHelper(), "peer", std::to_string(net.SparePort(1)),
       "magnet:?xt=urn:btih:" + oneHash + "&dn=one", net.Dir() + "/got", "260", std::to_string(net.SparePort(2))},
      leechLog);

  // the engine's magnet, with the tracker in tr=, once its RPC server answers
  ASSERT_FALSE(std::filesystem::exists(net.RouterDir(kEngine) + "/torrents/two")) << net.Dir();
  const std::string add = "{\"method\":\"torrent-add\",\"arguments\":{\"filename\":\"magnet:?xt=urn:btih:" + twoHash +
                          "&dn=two&tr=http%3A%2F%2Ftrk.i2p%2Fannounce\"}}";
  std::string added;
  EXPECT_TRUE(WaitUntil(
      [&] {
        added = TorrentsRpc(net.SparePort(6), add);
        if (added.find("\"success\"") != std::string::npos) return true;
        std::this_thread::sleep_for(1s);
        return false;
      },
      budget.Up(30s)))
      << "torrent-add of the magnet: " << added;

  // a reject request of the block past the end, from the engine
  std::string answer;
  EXPECT_TRUE(WaitUntil(
      [&] {
        answer = Shell("timeout 70 /usr/bin/python3 '" + TorrentHelper() + "' junk " +
                       std::to_string(net.SparePort(4)) + " reject " + oneHash + " 2>&1");
        if (answer == "reject\n") return true;
        std::this_thread::sleep_for(1s);  // the tunnel may not lead there yet
        return false;
      },
      budget.Up(90s)))
      << "the last answer: " << answer << " " << net.Dir();
  EXPECT_FALSE(LogLinesWith(net.RouterDir(kEngine), "Torrents: Requested index 100000").empty()) << net.Dir();

  const bool gotOne = WaitUntil([&] { return Printed(leechLog, "finished"); }, budget.Up(200s));
  EXPECT_TRUE(Printed(leechLog, "metadata")) << "libtorrent got no info from the engine: " << leechLog;
  EXPECT_TRUE(gotOne) << "libtorrent did not complete the magnet of one: " << leechLog;
  if (gotOne) {
    EXPECT_EQ(TorrentSums(net.Dir() + "/got", "one"), one);
  }
  const std::string engineTorrents = net.RouterDir(kEngine) + "/torrents";
  const bool gotTwo = WaitUntil([&] { return TorrentSums(engineTorrents, "two") == two; }, budget.Up(200s));
  EXPECT_TRUE(gotTwo) << "the engine did not complete the magnet of two: " << net.Dir();
  EXPECT_FALSE(ReadLines(net.Dir() + "/announces.log").empty()) << "no announce reached the tracker";
  // the info's data messages, as libtorrent logs them: from the engine, and to it
  EXPECT_TRUE(HasLineWith(leechLog, "<== UT_METADATA [ type: 1 piece: 0 ]")) << leechLog;
  EXPECT_TRUE(HasLineWith(seedLog, "==> UT_METADATA [ type: 1 (data) piece: 0 ]")) << seedLog;
}

// transmission-daemon as the second peer, in a namespace of its own: it downloads torrent "one"
// from the engine through router 1's client tunnel (named by a tracker on our side of the
// pair), and seeds torrent "two" to the engine through router 1's server tunnel in front of its
// peer port (named by trk.i2p). Driven with transmission-remote. Skipped without
// transmission-daemon or the rights to make a namespace.
TEST(LocalNetTorrentCore, TransmissionBothWaysThroughTunnels) {
  if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed (it makes the torrents)";
  for (const char* tool : {"/usr/bin/transmission-daemon", "/usr/bin/transmission-remote"})
    if (access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool << " (scripts/packages/torrent.txt)";
  PeerNamespace ns;
  if (!ns.Error().empty()) GTEST_SKIP() << "no namespace for transmission-daemon: " << ns.Error();
  TimeBudget budget(250s);  // its waits ask transmission-remote, up to 20 s past the budget
  constexpr int kPeer = 1, kEngine = 2;
  std::string work;
  LocalNet net(3, CoreNetArgs({}), "transmission", false, [&](const LocalNet& n) {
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

  ASSERT_TRUE(net.WaitReady(budget.Up(120s))) << net.Dir();
  const Keys engine = ReadKeys(net.RouterDir(kEngine) + "/torrents.dat");
  ASSERT_EQ(engine.hash52.size(), 52u) << "the engine wrote no keys: " << net.Dir();

  // transmission's peer port behind a server tunnel of router 1, its way to the engine a
  // client tunnel of router 1 on our side of the pair
  const int peerPort = net.SparePort(7), rpcPort = net.SparePort(8), toEngine = net.SparePort(2);
  WriteTunnelSection(
      net, kPeer, "trsrv",
      "type = server\nhost = " + ns.Inner() + "\nport = " + std::to_string(peerPort) + "\nkeys = trsrv.dat\n");
  AddClientTunnel(net, kPeer, "engcli", toEngine, engine.hash52 + ".b32.i2p", ns.Outer());
  Keys server;
  EXPECT_TRUE(WaitUntil(
      [&] {
        if (!std::filesystem::exists(net.RouterDir(kPeer) + "/trsrv.dat")) return false;
        server = ReadKeys(net.RouterDir(kPeer) + "/trsrv.dat");
        return server.hash52.size() == 52;
      },
      budget.Up(30s)))
      << "router 1 wrote no keys of the server tunnel: " << net.Dir();
  std::ofstream(net.Dir() + "/peer.txt") << server.hash52 << ".b32.i2p\n";
  zorv_test::ChildProcess tracker({"/usr/bin/python3", TorrentHelper(), "tracker", std::to_string(net.SparePort(3)),
                                   net.Dir() + "/peer.txt", net.Dir() + "/announces.log"},
                                  net.Dir() + "/tracker.out");
  const std::string localTracker = ns.Outer() + ":" + std::to_string(net.SparePort(5));
  zorv_test::ChildProcess tcpTracker({"/usr/bin/python3", TorrentHelper(), "tcptracker", localTracker,
                                      ns.Outer() + ":" + std::to_string(toEngine), net.Dir() + "/tcp-announces.log"},
                                     net.Dir() + "/tcp-tracker.out");

  const std::string conf = net.Dir() + "/transmission", got = net.Dir() + "/got";
  std::filesystem::create_directories(got);
  WriteTransmissionSettings(conf, ns.Inner(), peerPort, rpcPort, got);
  zorv_test::ChildProcess daemon({"timeout", "260", "ip", "netns", "exec", ns.Name(), "transmission-daemon", "-f", "-g",
                                  conf, "--logfile", conf + "/transmission.log"},
                                 conf + "/transmission.out");
  const std::string remote = "timeout 20 transmission-remote " + ns.Inner() + ":" + std::to_string(rpcPort) + " ";
  std::string answer;
  EXPECT_TRUE(WaitUntil(
      [&] {
        answer = Shell(remote + "-a '" + work + "/two.torrent' -w '" + work + "' 2>&1");
        if (answer.find("success") != std::string::npos) return true;
        std::this_thread::sleep_for(1s);  // its RPC server is not up yet
        return false;
      },
      budget.Up(30s)))
      << "transmission-remote -a two: " << answer;
  EXPECT_NE(Shell(remote + "-a '" + work + "/one.torrent' 2>&1").find("success"), std::string::npos);
  // transmission waits long before it dials a peer again that failed, so it learns the engine's
  // tunnel once a peer of ours is answered through it (with the reject of a block past the end)
  const std::string oneHash = InfoHash(work + "/one.torrent"), toEngineAt = ns.Outer() + ":" + std::to_string(toEngine);
  std::string probe;
  EXPECT_TRUE(WaitUntil(
      [&] {
        probe = Shell("timeout 70 /usr/bin/python3 '" + TorrentHelper() + "' junk " + toEngineAt + " reject " +
                      oneHash + " 2>&1");
        if (probe == "reject\n") return true;
        std::this_thread::sleep_for(1s);
        return false;
      },
      budget.Up(90s)))
      << "the engine did not answer through router 1's client tunnel: " << probe;
  // "one" is the second torrent added: id 2
  EXPECT_NE(Shell(remote + "-t 2 -td http://" + localTracker + "/announce 2>&1").find("success"), std::string::npos);

  // (a daemon that ended, stopped from outside, ends the waits)
  const bool gotOne =
      WaitUntil(
          [&] {
            std::this_thread::sleep_for(1s);
            return !daemon.Running() || Shell(remote + "-t 2 -i 2>&1").find("Percent Done: 100%") != std::string::npos;
          },
          budget.Up(200s)) &&
      daemon.Running();
  ASSERT_TRUE(daemon.Running()) << "transmission-daemon ended: " << conf << "/transmission.log";
  EXPECT_TRUE(gotOne) << "transmission did not complete torrent one: " << Shell(remote + "-t 2 -i 2>&1") << net.Dir();
  if (gotOne) {
    EXPECT_EQ(TorrentSums(got, "one"), one);
  }
  EXPECT_FALSE(ReadLines(net.Dir() + "/tcp-announces.log").empty()) << "transmission did not announce";
  const std::string engineTwo = net.RouterDir(kEngine) + "/torrents";
  const bool gotTwo =
      WaitUntil([&] { return !daemon.Running() || TorrentSums(engineTwo, "two") == two; }, budget.Up(200s)) &&
      TorrentSums(engineTwo, "two") == two;
  EXPECT_TRUE(gotTwo) << "the engine did not complete torrent two from transmission: "
                      << Shell(remote + "-t 1 -pi 2>&1") << net.Dir();
  EXPECT_FALSE(ReadLines(net.Dir() + "/announces.log").empty()) << "no announce reached the tracker";
}

}  // namespace

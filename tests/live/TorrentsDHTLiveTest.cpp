// Live: the torrents engines' DHT across six routers (1-hop tunnels). Every router runs a
// torrents section with the DHT on and its RPC server; routers 1 to 5 start with nodes files
// that name each other, router 2 seeds torrent "album" (8 MiB, no tracker) and router 6 is the
// leecher, bootstrapped from router 1 alone: in one run by a nodes file holding router 1's
// record, in the other by the i2p_dht message of a peer connection to router 1 (made for a
// second torrent, "boot", whose tracker names router 1). The leecher finds the seeder through
// get_peers and completes with equal SHA-1 sums; every router's dht-stats reports nodes and
// buckets; a flood of malformed datagrams to router 4 leaves its lookups working and its
// memory flat. Skipped without python3-libtorrent.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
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
namespace fs = std::filesystem;

constexpr int kRouters = 6, kBootstrap = 1, kSeeder = 2, kFlooded = 4, kFlooder = 5, kLeecher = 6;
// The leecher's wait for the album: a query lost on the way to its one node, 25 s until that
// counts, 250 s skipped plus up to 73 s until the sweep, then a lookup and the download.
constexpr auto kLeechLimit = 420s;

// The DHT port of router i's engine: fixed by the own record of its nodes file.
int DHTPort(int i) { return 7000 + 10 * i; }
std::string Section(int i) { return "dht" + std::to_string(i); }
std::string EngineDir(const LocalNet& net, int i) { return net.RouterDir(i) + "/" + Section(i); }

std::vector<uint8_t> Unhex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// One engine's keys (made before the routers start) and its DHT's nodes-file record.
struct Engine {
  std::string b32;
  std::vector<uint8_t> record;  // 54 bytes
};

Engine MakeEngine(const LocalNet& net, int i) {
  fs::create_directories(net.RouterDir(i));
  std::istringstream words(Shell(std::string(LIVE_ROUTER_BIN) + " --dht-record '" + net.RouterDir(i) + "/" +
                                 Section(i) + ".dat' " + std::to_string(DHTPort(i)) + " 2>/dev/null"));
  Engine e;
  std::string hex;
  words >> e.b32 >> hex;
  e.record = Unhex(hex);
  return e;
}

// Router i's nodes file (the engine's default name under <datadir>/torrents): its own record,
// then the others'.
void WriteNodesFile(const LocalNet& net, int i, const std::vector<Engine>& engines, const std::vector<int>& known) {
  const fs::path dir = fs::path(net.RouterDir(i)) / "torrents";
  fs::create_directories(dir);
  std::ofstream out(dir / (engines[size_t(i)].b32 + ".dht"), std::ios::binary);
  auto put = [&](const Engine& e) { out.write(reinterpret_cast<const char*>(e.record.data()), std::streamsize(e.record.size())); };
  put(engines[size_t(i)]);
  for (int k : known) put(engines[size_t(k)]);
}

std::string Rpc(const LocalNet& net, int i, const std::string& request) {
  return TorrentsRpc(net.SparePort(i), request);
}

// A count of router i's dht-stats ("numNodes", "numBuckets", ...), -1 without an answer.
long DHTStat(const std::string& stats, const std::string& name) {
  std::smatch m;
  return std::regex_search(stats, m, std::regex("\"" + name + "\":([0-9]+)")) ? std::stol(m[1].str()) : -1;
}

long ProcessRssKiB(const LocalNet& net, int i) {
  const auto pid = ReadLines(net.RouterDir(i) + "/zorv.pid");
  if (pid.empty()) return -1;
  for (const auto& l : ReadLines("/proc/" + pid[0] + "/status"))
    if (l.rfind("VmRSS:", 0) == 0) return std::stol(l.substr(6));
  return -1;
}

long HeapBytes(const LocalNet& net, int i) {
  const auto lines = ReadLines(net.RouterDir(i) + "/live-memory.txt");
  return lines.empty() || lines[0].rfind("heap ", 0) != 0 ? -1 : std::stol(lines[0].substr(5));
}

// The lines of router i's log from a byte offset on that hold the text.
size_t LogCountFrom(const LocalNet& net, int i, std::streamoff from, const std::string& text) {
  std::ifstream in(net.RouterDir(i) + "/zorv.log", std::ios::binary);
  in.seekg(from);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}
// The get_peers answers with "values" that router i's DHT handed to its engine (with the DHT
// origin), from a byte offset of its log on.
size_t DHTPeersReceived(const LocalNet& net, int i, std::streamoff from) {
  std::ifstream in(net.RouterDir(i) + "/zorv.log", std::ios::binary);
  in.seekg(from);
  size_t n = 0;
  for (std::string line; std::getline(in, line);)
    n += line.find("TorrentsDHT: ") != std::string::npos && line.find(" new peers received") != std::string::npos;
  return n;
}
std::streamoff LogSize(const LocalNet& net, int i) {
  std::error_code ec;
  const auto size = fs::file_size(net.RouterDir(i) + "/zorv.log", ec);
  return ec ? 0 : std::streamoff(size);
}

// What the leecher's and its first node's routers logged of the DHT's exchanges, datagrams
// and garlic sessions, for a failed wait: the network's directory does not outlive a CI run.
std::string ExchangeTrail(const LocalNet& net) {
  std::string out;
  for (int i : {kBootstrap, kLeecher}) {
    std::vector<std::string> lines;
    for (const auto& l : ReadLines(net.RouterDir(i) + "/zorv.log"))
      if ((l.find("TorrentsDHT: ") != std::string::npos && l.find("TorrentsDHT: Stats") == std::string::npos) ||
          l.find("Datagram") != std::string::npos || l.find("Garlic: ") != std::string::npos ||
          (l.find("Destination: ") != std::string::npos && l.find("/debug - ") == std::string::npos))
        lines.push_back(l);
    out += "-- router " + std::to_string(i) + ", " + std::to_string(lines.size()) + " lines\n";
    for (size_t k = 0; k < lines.size(); k++)
      if (k < 150 || k + 50 >= lines.size()) out += lines[k] + "\n";
  }
  return out;
}

// Six routers as the head of the file says; with viaExtension the leecher starts knowing no
// node, and a tracker behind router 3's server tunnel (trk.i2p) names router 1 for "boot".
struct DHTNet {
  explicit DHTNet(const std::string& name, bool viaExtension)
      : net(kRouters, Args(viaExtension), name, true, [&](const LocalNet& n) { Prepare(n, viaExtension); }) {}

  static std::vector<std::string> Args(bool viaExtension) {
    std::vector<std::string> args = {"--no-restart", "--tunnel-hops", "1"};
    for (int i = 1; i <= kRouters; i++) {
      for (const std::string& kv : {std::string("--torrents"), std::to_string(i) + ":" + Section(i),
                                    std::string("--tunnel-option"), Section(i) + ":dht=true",
                                    std::string("--tunnel-option"), Section(i) + ":rpcport={spare:" + std::to_string(i) + "}",
                                    std::string("--tunnel-option"), Section(i) + ":rpcpath=transmission"})
        args.push_back(kv);
    }
    if (viaExtension)
      for (const char* kv : {"--server-tunnel", "3:trk:{spare:10}", "--host", "trk.i2p:trk"}) args.push_back(kv);
    AddZeroHopTunnels(args);
    return args;
  }

  void Prepare(const LocalNet& n, bool viaExtension) {
    work = n.Dir() + "/work";
    engines.resize(kRouters + 1);
    for (int i = 1; i <= kRouters; i++) engines[size_t(i)] = MakeEngine(n, i);
    for (int i = 1; i <= 5; i++) {
      std::vector<int> others;
      for (int k = 1; k <= 5; k++)
        if (k != i) others.push_back(k);
      WriteNodesFile(n, i, engines, others);
    }
    WriteNodesFile(n, kLeecher, engines, viaExtension ? std::vector<int>{} : std::vector<int>{kBootstrap});
    MakeTorrent(work, "album", 7);
    sums = TorrentSums(work, "album");
    fs::create_directories(EngineDir(n, kSeeder));
    fs::copy(work + "/album", EngineDir(n, kSeeder) + "/album", fs::copy_options::recursive);
    fs::copy_file(work + "/album.torrent", EngineDir(n, kSeeder) + "/album.torrent");
    fs::create_directories(EngineDir(n, kLeecher));
    fs::copy_file(work + "/album.torrent", EngineDir(n, kLeecher) + "/album.torrent");
    if (viaExtension) {
      // router 1 holds "boot" without its data: the leecher's peer connection for it carries
      // the i2p_dht messages, and no piece
      MakeTorrent(work, "boot", 8, "http://trk.i2p/announce");
      fs::create_directories(EngineDir(n, kBootstrap));
      fs::copy_file(work + "/boot.torrent", EngineDir(n, kBootstrap) + "/boot.torrent");
      fs::copy_file(work + "/boot.torrent", EngineDir(n, kLeecher) + "/boot.torrent");
      std::ofstream(n.Dir() + "/peer.txt") << engines[kBootstrap].b32 << ".b32.i2p\n";
    }
  }

  bool LeecherComplete() { return TorrentSums(EngineDir(net, kLeecher), "album") == sums; }

  // Whether router i's engine has published its destination's lease set: a query sent
  // before its tunnels exist is dropped, and the node it went to counts as silent for 250 s.
  bool Published(int i) {
    return !LogLinesWith(net.RouterDir(i), "Destination: Publishing LeaseSet confirmed for " + engines[size_t(i)].b32)
                .empty();
  }

  // Re-announces the seeder's torrent, then 5 s later the leecher's, every 20 s (each a
  // get_peers lookup), once they and the node the leecher starts from have published, until
  // the leecher holds the album. Apart, because both lookups begin with a new session to
  // router 1, and a destination drops an incoming new session that comes within 200 ms of the
  // one before ("Garlic: Incoming sessions come too often": the leecher's query was lost so
  // when both re-announced at once). The leecher knows that one node: a query to it that is
  // lost all the same makes lookups pass the node over until the no-answer table's sweep
  // (every 73 s) finds its entry older than 250 s, so the wait allows for one lost query
  // (kLeechLimit) and the rows run with the long ones.
  bool LeechAlbum(std::chrono::milliseconds limit) {
    auto nextSeeder = std::chrono::steady_clock::now(), nextLeecher = nextSeeder + 5s;
    return WaitUntil(
        [&] {
          if (LeecherComplete()) return true;
          const auto now = std::chrono::steady_clock::now();
          if (Published(kSeeder) && Published(kLeecher) && Published(kBootstrap)) {
            if (now >= nextSeeder) {
              Rpc(net, kSeeder, R"({"method":"torrent-reannounce","arguments":{}})");
              nextSeeder = now + 20s;
              nextLeecher = now + 5s;
            } else if (now >= nextLeecher) {
              Rpc(net, kLeecher, R"({"method":"torrent-reannounce","arguments":{}})");
              nextLeecher = nextSeeder + 5s;
            }
          }
          std::this_thread::sleep_for(500ms);
          return false;
        },
        limit);
  }

  std::vector<Engine> engines;
  std::string work;
  std::vector<std::string> sums;
  LocalNet net;
};

TEST(LocalNetTorrentsDHT, LeecherFromANodesFileFindsTheSeederAndAFloodLeavesLookupsWorking) {
  if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed";
  TimeBudget budget(580s);
  DHTNet w("dht-file", false);
  LocalNet& net = w.net;
  ASSERT_TRUE(AllSums(w.sums)) << "the torrent was not made: " << net.Dir();
  for (int i = 1; i <= kRouters; i++) ASSERT_EQ(w.engines[size_t(i)].record.size(), 54u) << i;
  ASSERT_TRUE(net.WaitReady(budget.Up(120s))) << net.Dir();

  EXPECT_TRUE(w.LeechAlbum(budget.Up(kLeechLimit))) << "the leecher has not got the album: " << net.Dir() << "\n"
                                                    << ExchangeTrail(net);
  EXPECT_GE(DHTPeersReceived(net, kLeecher, 0), 1u) << net.Dir();

  // every table reports nodes and buckets; router 1 has learned the leecher, the leecher the
  // nodes router 1 named, and some node holds the announced album
  long torrents = 0;
  for (int i = 1; i <= kRouters; i++) {
    const std::string stats = Rpc(net, i, R"({"method":"dht-stats"})");
    EXPECT_NE(stats.find("\"supported\":true"), std::string::npos) << i << ": " << stats;
    EXPECT_GE(DHTStat(stats, "numBuckets"), 1) << i << ": " << stats;
    EXPECT_GE(DHTStat(stats, "numNodes"), i == kBootstrap ? 5 : i == kLeecher ? 2 : 4) << i << ": " << stats;
    torrents += std::max(0L, DHTStat(stats, "numTorrents"));
  }
  EXPECT_GE(torrents, 1) << net.Dir();

  // the flood: malformed repliable datagrams to router 4's DHT port and raw ones to port + 1,
  // from a destination on router 5
  net.Command(kFlooder, "destination junk 1");
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto l = ReadLines(net.RouterDir(kFlooder) + "/live-dest-junk.txt");
        return !l.empty() && l[0].find(" ready") != std::string::npos;
      },
      budget.Up(40s)))
      << net.Dir();
  const std::string target = ReadKeys(net.RouterDir(kFlooded) + "/" + Section(kFlooded) + ".dat").hash64;
  ASSERT_EQ(target.size(), 44u);
  const std::streamoff before = LogSize(net, kFlooded);
  const long heap0 = HeapBytes(net, kFlooded), rss0 = ProcessRssKiB(net, kFlooded);
  constexpr int kJunk = 1500;
  net.Command(kFlooder, "dhtjunk junk " + target + " " + std::to_string(DHTPort(kFlooded)) + " " + std::to_string(kJunk));
  ASSERT_TRUE(WaitUntil([&] { return !ReadLines(net.RouterDir(kFlooder) + "/live-dhtjunk-junk.txt").empty(); },
                        budget.Up(60s)))
      << net.Dir();
  std::this_thread::sleep_for(budget.Up(5s));  // the last ones on their way
  // what the DHT logged of the flood (random bytes without a dictionary leave no line)
  size_t refused = 0, refusedRaw = 0;
  for (const char* line : {"TorrentsDHT: Malformed datagram received", "TorrentsDHT: Invalid node ID received",
                           "TorrentsDHT: Unxpected msg type", "TorrentsDHT: Unexpected query"})
    refused += LogCountFrom(net, kFlooded, before, line);
  for (const char* line : {"TorrentsDHT: Malformed raw datagram received", "TorrentsDHT: Query not found",
                           "TorrentsDHT: Query can't come as raw datagram", "TorrentsDHT: Token for announce not found"})
    refusedRaw += LogCountFrom(net, kFlooded, before, line);
  const long heap1 = HeapBytes(net, kFlooded), rss1 = ProcessRssKiB(net, kFlooded);
  std::printf("flood of %d: %zu repliable and %zu raw refused with a log line; heap %ld -> %ld B, RSS %ld -> %ld KiB\n",
              kJunk, refused, refusedRaw, heap0, heap1, rss0, rss1);
  EXPECT_GE(refused, size_t(kJunk / 10)) << "the flood did not arrive: " << net.Dir();
  EXPECT_GE(refusedRaw, size_t(kJunk / 10)) << "the raw part of the flood did not arrive: " << net.Dir();
  // the allocator's live bytes (RSS under the sanitizer also holds the freed blocks it keeps back)
  ASSERT_GT(heap0, 0);
  EXPECT_LT(heap1 - heap0, 16l << 20) << "the flooded router's heap grew";

  // router 4's lookups still work: a get_peers for the album (a magnet added now) finds peers
  const std::string hashHex = InfoHash(w.work + "/album.torrent");
  ASSERT_EQ(hashHex.size(), 40u);
  const std::string added = Rpc(net, kFlooded, R"({"method":"torrent-add","arguments":{"filename":"magnet:?xt=urn:btih:)" +
                                                   hashHex + R"("}})");
  EXPECT_NE(added.find("torrent-added"), std::string::npos) << added;
  auto next = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil(
      [&] {
        if (DHTPeersReceived(net, kFlooded, before) > 0) return true;
        if (std::chrono::steady_clock::now() >= next) {
          Rpc(net, kFlooded, R"({"method":"torrent-reannounce","arguments":{}})");
          next = std::chrono::steady_clock::now() + 15s;
        }
        std::this_thread::sleep_for(500ms);
        return false;
      },
      budget.Up(60s)))
      << "router 4 found no peer after the flood: " << net.Dir();
}

TEST(LocalNetTorrentsDHT, LeecherBootstrappedByTheI2PDHTMessageFindsTheSeeder) {
  if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed";
  TimeBudget budget(580s);
  DHTNet w("dht-extension", true);
  LocalNet& net = w.net;
  ASSERT_TRUE(AllSums(w.sums)) << "the torrent was not made: " << net.Dir();
  zorv_test::ChildProcess tracker({"/usr/bin/python3", TorrentHelper(), "tracker", std::to_string(net.SparePort(10)),
                                   net.Dir() + "/peer.txt", net.Dir() + "/announces.log"},
                                  net.Dir() + "/tracker.out");
  ASSERT_TRUE(net.WaitReady(budget.Up(120s))) << net.Dir();

  // the leecher's table starts empty: a node comes once the peer connection for "boot" hands
  // it router 1's DHT port
  const auto leecherNodes = [&] { return DHTStat(Rpc(net, kLeecher, R"({"method":"dht-stats"})"), "numNodes"); };
  EXPECT_TRUE(WaitUntil([&] { return leecherNodes() >= 1; }, budget.Up(100s)))
      << "no node came through the i2p_dht message: " << net.Dir();
  EXPECT_FALSE(ReadLines(net.Dir() + "/announces.log").empty()) << "the leecher never asked the tracker";

  EXPECT_TRUE(w.LeechAlbum(budget.Up(kLeechLimit))) << "the leecher has not got the album: " << net.Dir() << "\n"
                                                    << ExchangeTrail(net);
  EXPECT_GE(DHTPeersReceived(net, kLeecher, 0), 1u) << net.Dir();
  for (int i = 1; i <= kRouters; i++) {
    const std::string stats = Rpc(net, i, R"({"method":"dht-stats"})");
    EXPECT_GE(DHTStat(stats, "numBuckets"), 1) << i << ": " << stats;
    EXPECT_GE(DHTStat(stats, "numNodes"), 1) << i << ": " << stats;
  }
}

}  // namespace

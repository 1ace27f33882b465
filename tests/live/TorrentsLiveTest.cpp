// Live: torrents engines on routers of a local network. A's engine seeds a torrent made with
// transmission-create (8 MiB, 256 KiB pieces, three files in sub-directories); B's engine gets
// it from the .torrent placed in its directory before it starts, and a second engine on B from
// a magnet link with tr= (the metadata over ut_metadata). Peers come from a small HTTP tracker
// (torrents_tracker.py) behind a server tunnel, which logs every query: the test reads the
// announce sequence and the query rules from that log.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LiveNetwork.h"
#include "LiveNginx.h"
#include "LocalNet.h"

namespace {

using namespace std::chrono_literals;
using namespace zorv_live;
namespace fs = std::filesystem;

std::string Sha256(const std::string& path) {
  std::istringstream words(Shell("sha256sum '" + path + "' 2>/dev/null"));
  std::string sum;
  words >> sum;
  return sum;
}

// The album: three files in sub-directories, 8 MiB in all.
const std::vector<std::pair<std::string, size_t>> kFiles = {
    {"disc1/a.bin", 5u << 20}, {"disc2/deep/b.bin", (3u << 20) - 1000}, {"notes/c.txt", 1000}};

void MakeFile(const fs::path& path, size_t bytes, uint32_t seed) {
  fs::create_directories(path.parent_path());
  std::mt19937_64 gen(seed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block(1 << 14);
  for (size_t done = 0; done < bytes;) {
    for (auto& w : block) w = gen();
    const size_t n = std::min(bytes - done, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
    done += n;
  }
}

// One logged tracker query: its parameters in their order, the User-Agent, the asking peer.
struct Announce {
  std::vector<std::pair<std::string, std::string>> params;
  std::string ua, peer, path;
  std::string Get(const std::string& key) const {
    for (const auto& [k, v] : params)
      if (k == key) return v;
    return "";
  }
  bool Has(const std::string& key) const {
    for (const auto& kv : params)
      if (kv.first == key) return true;
    return false;
  }
};

// The value of a JSON string member in a line the tracker wrote (json.dumps: no escapes but
// \" and \\ in these values).
std::string JsonMember(const std::string& line, const std::string& key) {
  const std::string k = "\"" + key + "\": \"";
  size_t at = line.find(k);
  if (at == std::string::npos) return "";
  std::string out;
  for (size_t i = at + k.size(); i < line.size() && line[i] != '"'; i++) {
    if (line[i] == '\\' && i + 1 < line.size()) i++;
    out += line[i];
  }
  return out;
}

std::vector<Announce> ReadAnnounces(const std::string& log) {
  std::vector<Announce> out;
  for (const auto& line : ReadLines(log)) {
    Announce a;
    a.ua = JsonMember(line, "ua");
    a.peer = JsonMember(line, "peer");
    a.path = JsonMember(line, "path");
    std::istringstream query(JsonMember(line, "query"));
    for (std::string kv; std::getline(query, kv, '&');) {
      const size_t eq = kv.find('=');
      a.params.emplace_back(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
    }
    out.push_back(std::move(a));
  }
  return out;
}

// The SHA-256 of a destination given in I2P Base64 (the ip parameter less ".i2p"), as hex.
std::string DestinationHash(const std::string& ip) {
  return Shell("/usr/bin/python3 -c 'import base64,hashlib,sys; t=sys.argv[1][:-4]; "
               "print(hashlib.sha256(base64.b64decode(t, altchars=b\"-~\")).hexdigest())' '" +
               ip + "'")
      .substr(0, 64);
}

// The info hash of a .torrent in hex, as transmission-show prints it.
std::string InfoHashHex(const std::string& torrent) {
  std::string show = Shell("transmission-show '" + torrent + "' 2>/dev/null");
  std::smatch m;
  return std::regex_search(show, m, std::regex("Hash: ([0-9a-f]{40})")) ? m[1].str() : "";
}

std::string Remote(int port, const std::string& args) {
  return Shell("timeout 20 transmission-remote 127.0.0.1:" + std::to_string(port) + " " + args + " 2>&1");
}

// The data of the album in an engine's directory: complete when every file is there under its
// own name, with A's sums, and no ".part" is left anywhere below.
bool HasAlbum(const fs::path& dir, const std::map<std::string, std::string>& sums) {
  for (const auto& [rel, sum] : sums)
    if (!fs::exists(dir / "album" / rel) || Sha256((dir / "album" / rel).string()) != sum) return false;
  return true;
}

std::vector<std::string> PartFiles(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
    if (it->path().extension() == ".part") found.push_back(it->path().string());
  return found;
}

bool ClientsInstalled() {
  for (const char* tool : {"/usr/bin/transmission-create", "/usr/bin/transmission-show", "/usr/bin/transmission-remote"})
    if (access(tool, X_OK) != 0) return false;
  return true;
}

// Three routers: r1 the floodfill with the tracker's server tunnel (tracker.i2p), r2 (A) the
// seeder with the album in its engine "seed", r3 (B) with the engines given. A and B start
// once the test writes their "start" files; both directories are filled before.
struct AlbumNet {
  AlbumNet(const std::string& name, std::vector<std::string> leechArgs, const char* hops = "1")
      : net(3, Args(std::move(leechArgs), hops), name),
        tracker({"/usr/bin/python3", std::string(ZORV_SOURCE_DIR) + "/tests/live/torrents_tracker.py",
                 std::to_string(net.SparePort(0)), net.Dir() + "/tracker.log"},
                net.Dir() + "/tracker.out") {
    const fs::path src = fs::path(net.Dir()) / "src" / "album";
    uint32_t seed = 11;
    for (const auto& [rel, bytes] : kFiles) {
      MakeFile(src / rel, bytes, seed++);
      sums[rel] = Sha256((src / rel).string());
    }
    torrent = net.Dir() + "/album.torrent";
    Shell("transmission-create -s 256 -t http://tracker.i2p/announce -o '" + torrent + "' '" + src.string() +
          "' >/dev/null 2>&1");
    hashHex = InfoHashHex(torrent);
    const fs::path seedDir = fs::path(net.RouterDir(2)) / "seed";
    fs::create_directories(seedDir);
    fs::copy(src, seedDir / "album", fs::copy_options::recursive);
    if (fs::exists(torrent)) fs::copy_file(torrent, seedDir / "album.torrent");
  }
  static std::vector<std::string> Args(std::vector<std::string> leechArgs, const char* hops) {
    std::vector<std::string> args = {"--no-restart", "--tunnel-hops", hops, "--server-tunnel", "1:trk:{spare:0}",
                                     "--host", "tracker.i2p:trk", "--torrents", "2:seed", "--tunnel-option",
                                     "seed:" + std::string(kTracker), "--late-2", "--late-3"};
    args.insert(args.end(), leechArgs.begin(), leechArgs.end());
    AddZeroHopTunnels(args);
    return args;
  }
  // A directory of B's with the album's .torrent in it.
  fs::path LeechDir(const std::string& engine) {
    const fs::path dir = fs::path(net.RouterDir(3)) / engine;
    fs::create_directories(dir);
    fs::copy_file(torrent, dir / "album.torrent", fs::copy_options::overwrite_existing);
    return dir;
  }
  void StartAAndB() {
    for (int i : {2, 3}) std::ofstream(net.RouterDir(i) + "/start") << "\n";
  }

  static constexpr const char* kTracker = "trackers=http://tracker.i2p/announce";
  LocalNet net;
  Background tracker;
  std::map<std::string, std::string> sums;
  std::string torrent, hashHex;
};

TEST(LocalNetTorrents, AlbumFromATorrentFileAndFromAMagnetThroughAnHttpTracker) {
  if (!ClientsInstalled()) GTEST_SKIP() << "transmission-cli is not installed (scripts/packages/torrent.txt)";
  TimeBudget budget(280s);
  // B: one engine for the .torrent, one for the magnet, each with an RPC server
  AlbumNet album("torrents", {"--torrents", "3:leech", "--torrents", "3:magnet", "--tunnel-option",
                              "leech:" + std::string(AlbumNet::kTracker), "--tunnel-option", "leech:rpcport={spare:2}",
                              "--tunnel-option", "leech:rpcpath=transmission", "--tunnel-option",
                              "magnet:rpcport={spare:3}", "--tunnel-option", "magnet:rpcpath=transmission"});
  LocalNet& net = album.net;
  const auto& sums = album.sums;
  const std::string& hashHex = album.hashHex;
  ASSERT_EQ(hashHex.size(), 40u);
  std::string hashQuery;  // lower-case %xx, every byte
  for (size_t i = 0; i < 40; i += 2) hashQuery += "%" + hashHex.substr(i, 2);
  const fs::path leechDir = album.LeechDir("leech");

  ASSERT_TRUE(net.WaitReady(budget.Up(120s))) << net.Dir();
  album.StartAAndB();
  // the magnet, with the tracker in tr= and the name in dn=, added through B's second engine
  // as soon as its RPC server answers; both of B's engines fetch at once
  const int magnetRpc = net.SparePort(3), leechRpc = net.SparePort(2);
  const std::string link = "magnet:?xt=urn:btih:" + hashHex + "&dn=album&tr=http%3A%2F%2Ftracker.i2p%2Fannounce";
  std::string added;
  WaitUntil([&] { return (added = Remote(magnetRpc, "-a '" + link + "'")).find("success") != std::string::npos; },
            budget.Up(60s));
  EXPECT_NE(added.find("success"), std::string::npos) << added;
  const fs::path magnetDir = fs::path(net.RouterDir(3)) / "magnet";
  EXPECT_TRUE(WaitUntil([&] { return HasAlbum(leechDir, sums); }, budget.Up(200s)))
      << "B has not got the album from its .torrent: " << net.Dir();
  EXPECT_TRUE(WaitUntil([&] { return HasAlbum(magnetDir, sums); }, budget.Up(200s)))
      << "B's second engine has not got the album from the magnet: " << net.Dir();
  EXPECT_EQ(PartFiles(leechDir), std::vector<std::string>{}) << net.Dir();
  EXPECT_EQ(PartFiles(magnetDir), std::vector<std::string>{}) << net.Dir();

  // B stops its torrent: a "stopped" announce follows
  EXPECT_NE(Remote(leechRpc, "-t1 -S").find("success"), std::string::npos);
  auto stoppedSeen = [&] {
    for (const auto& a : ReadAnnounces(net.Dir() + "/tracker.log"))
      if (a.Get("event") == "stopped") return true;
    return false;
  };
  EXPECT_TRUE(WaitUntil(stoppedSeen, budget.Up(30s))) << net.Dir();

  // the tracker's log, per asking peer (the hash of its ip parameter)
  const auto announces = ReadAnnounces(net.Dir() + "/tracker.log");
  ASSERT_FALSE(announces.empty());
  std::map<std::string, std::vector<Announce>> byPeer;
  for (const auto& a : announces) {
    EXPECT_EQ(a.ua, "I2PSocketEepGet");
    EXPECT_EQ(a.path, "/announce");
    EXPECT_EQ(a.Get("port"), "6881");
    EXPECT_EQ(a.Get("compact"), "1");
    EXPECT_TRUE(std::regex_match(a.Get("info_hash"), std::regex("(%[0-9a-f]{2}){20}"))) << a.Get("info_hash");
    EXPECT_EQ(a.Get("info_hash"), hashQuery);
    std::vector<std::string> keys;
    for (const auto& kv : a.params) keys.push_back(kv.first);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << a.path;
    EXPECT_EQ(DestinationHash(a.Get("ip")), a.peer);
    byPeer[a.peer].push_back(a);
  }
  // three engines asked: A, B's first and B's second
  EXPECT_EQ(byPeer.size(), 3u) << net.Dir();
  const std::string total = std::to_string(8u << 20);
  bool sawLeech = false, sawMagnet = false;
  for (const auto& [peer, list] : byPeer) {
    const Announce& first = list.front();
    if (first.Get("left") == "0") continue;  // A: complete from the start
    if (first.Get("left") == "1" && first.Get("downloaded") == "0") {
      // the magnet before its metadata: left 1, downloaded 0
      sawMagnet = true;
      continue;
    }
    // B's first engine: announces without event while it fetches, then "completed" with
    // numwant 0, then "stopped"
    sawLeech = true;
    EXPECT_FALSE(first.Has("event")) << first.Get("event");
    EXPECT_EQ(first.Get("left"), total);
    EXPECT_NE(first.Get("numwant"), "0");
    std::vector<std::string> events;
    for (const auto& a : list)
      if (a.Has("event")) events.push_back(a.Get("event") + " " + a.Get("numwant") + " " + a.Get("left"));
    EXPECT_EQ(events, (std::vector<std::string>{"completed 0 0", "stopped 0 0"})) << net.Dir();
  }
  EXPECT_TRUE(sawLeech);
  EXPECT_TRUE(sawMagnet);
}

// The pieces set in a resume file (one bit per piece, the first piece in the high bit).
int HeldPieces(const fs::path& resume) {
  std::ifstream in(resume, std::ios::binary);
  int n = 0;
  for (char c; in.get(c);) n += __builtin_popcount(static_cast<unsigned char>(c));
  return n;
}

// "piece complete" lines of router 3's log from a byte offset on.
int PiecesLogged(const LocalNet& net, std::streamoff from) {
  std::ifstream in(net.RouterDir(3) + "/zorv.log", std::ios::binary);
  in.seekg(from);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find("Torrents: piece complete") != std::string::npos;
  return n;
}

TEST(LocalNetTorrents, KilledHalfwayTheRestartFetchesOnlyTheMissingPieces) {
  if (!ClientsInstalled()) GTEST_SKIP() << "transmission-cli is not installed (scripts/packages/torrent.txt)";
  TimeBudget budget(280s);
  // zero-hop tunnels: B's restart cuts no tunnel of A or of the tracker (a tunnel through the
  // killed router would be gone until its owner notices); B's engine has new keys at each
  // start, so no peer holds a lease set of the killed one's
  AlbumNet album("torrents-kill",
                 {"--restart-files", "--torrents", "3:leech:transient", "--tunnel-option",
                  "leech:" + std::string(AlbumNet::kTracker)},
                 "0");
  LocalNet& net = album.net;
  ASSERT_EQ(album.hashHex.size(), 40u);
  const fs::path leechDir = album.LeechDir("leech");
  constexpr int kPieces = 32;  // 8 MiB in 256 KiB pieces
  ASSERT_TRUE(net.WaitReady(budget.Up(120s))) << net.Dir();
  album.StartAAndB();

  // B is killed (as a crash: SIGKILL) once it holds half of the pieces
  ASSERT_TRUE(WaitUntil([&] { return PiecesLogged(net, 0) >= kPieces / 2; }, budget.Up(150s))) << net.Dir();
  const auto pidLines = ReadLines(net.RouterDir(3) + "/zorv.pid");
  ASSERT_FALSE(pidLines.empty());
  ASSERT_EQ(kill(pid_t(std::stoi(pidLines[0])), SIGKILL), 0);
  std::this_thread::sleep_for(200ms);  // the process is gone before its files are read
  const int held = HeldPieces(leechDir / "album.resume");
  const auto logSize = std::streamoff(fs::file_size(net.RouterDir(3) + "/zorv.log"));
  EXPECT_GT(held, 0) << "the resume file holds no piece: " << net.Dir();
  EXPECT_LT(held, kPieces) << "B was complete before it was killed: " << net.Dir();
  EXPECT_FALSE(album.sums.empty());
  std::ofstream(net.RouterDir(3) + "/restart") << "\n";

  // a restart builds tunnels and announces again (the first announce up to 31 s late)
  EXPECT_TRUE(WaitUntil([&] { return HasAlbum(leechDir, album.sums); }, budget.Up(250s)))
      << "B has not completed the album after its restart: " << net.Dir();
  EXPECT_EQ(PartFiles(leechDir), std::vector<std::string>{}) << net.Dir();
  // the restarted engine fetched the pieces the resume file lacked, and no other
  EXPECT_EQ(PiecesLogged(net, logSize), kPieces - held) << held << " pieces held at the kill: " << net.Dir();
}

}  // namespace

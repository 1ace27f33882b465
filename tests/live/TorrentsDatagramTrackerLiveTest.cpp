// Live: torrents engines that find each other through a BEP 15 tracker over I2P datagrams.
// Router 1 runs the tracker of LiveDatagramTracker.h on a destination of its own; router 2's
// engine seeds an album of three files (8 MiB, 256 KiB pieces) whose .torrent announces to
// that tracker; router 3 runs three engines that fetch it, each with its own script of
// replies. The tracker logs every request's bytes and datagram protocol, and every reply, and
// the test reads the rows from that log, router 3's log and one engine's RPC server:
//
//   leech     connect 1: a 7-byte datagram, an action 2 reply and a reply with an unknown
//             transaction id; connect 2: the right reply forged by another destination to
//             another port, and the right reply to the engine's DHT port + 1 (set through its
//             nodes file), followed by a DHT query that shows the DHT got that port's
//             datagrams; neither reply is taken, so connect 3 follows; it gets 16 bytes, and the
//             connection lives 60 s
//   leech30   connect of 18 bytes with lifetime 30: the connection still lives 60 s; then an
//             error "overloaded", then an error with an empty text (read as an empty message
//             through the RPC server); after each error the tracker stays silent until the
//             test has read it. Both errors (and the peers after them) answer announces: an
//             error to a connect reaches no torrent's message, and when the engine asks again
//             only after its connection ran out, a new connect comes first (it gets 16 bytes)
//   leech300  connect of 18 bytes with lifetime 300: announces on that connection past 60 s,
//             and no connect for the rest of the run; it gets the album (through its RPC
//             server) only once the other two hold it, so that its completed announce, sent
//             on that connection, is the only new session reaching the tracker then (a
//             destination drops an incoming new session that comes within 200 ms of the one
//             before it, and two engines finishing together lost one of them that way)
//
// Every connect is the 16-byte request as a datagram2 (protocol 19), every announce the
// 98-byte request as a datagram3 (protocol 20), checked byte by byte; all three engines end
// with the album's files, SHA-1 equal to the seeder's, and no ".part" left. The local port of
// each engine's requests lies in 6000..6999 and is never the DHT port + 1 (the in-process
// tracker tests force that draw; here it is only watched).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LiveKeys.h"
#include "LiveNetwork.h"
#include "LiveTorrent.h"
#include "LocalNet.h"

namespace {

using namespace std::chrono_literals;
using namespace zorv_live;
namespace fs = std::filesystem;

constexpr int kTrackerPort = 6969;
constexpr int kDhtPort = 6499;  // leech's; its port + 1 lies among the trackers' local ports
constexpr uint64_t kAlbumBytes = 8u << 20;

struct Request {
  uint64_t ms = 0;
  std::string from;
  int protocol = 0, fromPort = 0, toPort = 0;
  std::string hex;
  bool IsConnect() const { return hex.size() == 32 && hex.compare(16, 8, "00000000") == 0; }
  bool IsAnnounce() const { return hex.size() >= 24 && hex.compare(16, 8, "00000001") == 0; }
};

struct Reply {
  uint64_t ms = 0;
  std::string to, action, sender;
  int toPort = 0;
  std::string hex;
};

// One engine's traffic with the tracker, in the order the tracker saw it.
struct Exchange {
  std::vector<Request> requests;
  std::vector<std::vector<Reply>> replies;  // those to each request
};

std::map<std::string, Exchange> ReadTrackerLog(const std::string& path) {
  std::map<std::string, Exchange> out;
  for (const auto& line : ReadLines(path)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "request") {
      Request r;
      words >> r.ms >> r.from >> r.protocol >> r.fromPort >> r.toPort >> r.hex;
      if (!words) continue;
      out[r.from].requests.push_back(r);
      out[r.from].replies.emplace_back();
    } else if (kind == "reply") {
      Reply r;
      words >> r.ms >> r.to >> r.action >> r.sender >> r.toPort >> r.hex;
      if (words && !out[r.to].replies.empty()) out[r.to].replies.back().push_back(r);
    }
  }
  return out;
}

std::string Be(uint64_t v, int bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = bytes - 1; i >= 0; i--) {
    const auto b = uint8_t(v >> (8 * i));
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

uint64_t Field(const std::string& hex, size_t offset, size_t bytes) {
  return std::stoull(hex.substr(offset * 2, bytes * 2), nullptr, 16);
}

std::string HexOf(const std::string& text) {
  std::string out;
  for (unsigned char c : text) out += Be(c, 1);
  return out;
}

// The connection id a connect reply hands out ("" for another reply).
std::string ConnectionIdOf(const Reply& r) {
  if (r.hex.size() < 32 || r.hex.compare(0, 8, "00000000") != 0) return "";
  return r.hex.substr(16, 16);
}

struct Engine {
  std::string name, script;
  Keys keys;
  std::string peerIdHex;
};

std::vector<std::string> PartFilesBelow(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
    if (it->path().extension() == ".part") found.push_back(it->path().string());
  return found;
}

// What the RPC server of an engine reports as its first tracker's last announce result.
std::string LastAnnounceResult(int port) {
  const std::string body =
      TorrentsRpc(port, R"({"method":"torrent-get","arguments":{"ids":[1],"fields":["trackerStats"]}})");
  const std::string key = "\"lastAnnounceResult\":\"";
  const size_t at = body.find(key);
  if (at == std::string::npos) return "?";
  return body.substr(at + key.size(), body.find('"', at + key.size()) - at - key.size());
}

// Checks every request of one engine: connects byte by byte as datagram2, announces byte by
// byte as datagram3, each announce on the connection of the last connect reply taken and from
// that connect's local port.
void CheckRequests(const Exchange& x, const Engine& e, const std::string& infoHashHex) {
  SCOPED_TRACE(e.name);
  std::string connectionId;
  int localPort = -1;
  for (size_t i = 0; i < x.requests.size(); i++) {
    const Request& r = x.requests[i];
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(r.toPort, kTrackerPort);
    EXPECT_GE(r.fromPort, 6000);
    EXPECT_LE(r.fromPort, 6999);
    if (r.IsConnect()) {
      EXPECT_EQ(r.protocol, 19) << "a connect goes as a datagram2";
      // the protocol id, action 0, the transaction id
      EXPECT_EQ(r.hex, std::string("000004172710198000000000") + r.hex.substr(24, 8));
      localPort = r.fromPort;
      connectionId.clear();
    } else {
      ASSERT_TRUE(r.IsAnnounce()) << r.hex;
      EXPECT_EQ(r.protocol, 20) << "an announce goes as a datagram3";
      ASSERT_EQ(r.hex.size(), 98u * 2);
      EXPECT_FALSE(connectionId.empty()) << "an announce before any connect reply was taken";
      EXPECT_EQ(r.fromPort, localPort) << "announces go from the connect's local port";
      const uint64_t left = Field(r.hex, 64, 8), event = Field(r.hex, 80, 4);
      EXPECT_LE(event, 3u);
      // numwant is 25 for no event or "started" while the torrent is incomplete; with nothing
      // left it may still be so between the last piece and the renaming of the files
      const bool asks = event == 0 || event == 2;
      uint64_t numwant = asks && left > 0 ? 25 : 0;
      if (asks && left == 0 && Field(r.hex, 92, 4) == 25) numwant = 25;
      const std::string expected = connectionId + "00000001" + r.hex.substr(24, 8) + infoHashHex + e.peerIdHex +
                                   Be(kAlbumBytes - left, 8) + Be(left, 8) + r.hex.substr(144, 16) + Be(event, 4) +
                                   Be(0, 4) + Be(0, 4) + Be(numwant, 4) + Be(uint64_t(r.fromPort), 2);
      EXPECT_EQ(r.hex, expected);
    }
    // the reply that this engine took: a connect reply from the tracker to the request's port
    for (const auto& reply : x.replies[i]) {
      const std::string id = ConnectionIdOf(reply);
      if ((reply.action == "c16" || reply.action.rfind("c18:", 0) == 0) && !id.empty()) connectionId = id;
    }
  }
}

// The times (tracker ms) of an engine's connects, and of the connect replies it took.
std::vector<uint64_t> ConnectTimes(const Exchange& x) {
  std::vector<uint64_t> t;
  for (const auto& r : x.requests)
    if (r.IsConnect()) t.push_back(r.ms);
  return t;
}

const Reply* FindReply(const Exchange& x, const std::string& action) {
  for (const auto& list : x.replies)
    for (const auto& r : list)
      if (r.action == action) return &r;
  return nullptr;
}

// The first request after a reply of that action, or null.
const Request* RequestAfter(const Exchange& x, const std::string& action) {
  for (size_t i = 0; i < x.replies.size(); i++)
    for (const auto& r : x.replies[i])
      if (r.action == action) return i + 1 < x.requests.size() ? &x.requests[i + 1] : nullptr;
  return nullptr;
}

TEST(LocalNetTorrents, AlbumThroughADatagramTrackerThatPlaysItsTableOfReplies) {
  if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed (it makes the torrent)";
  TimeBudget budget(450s);  // within the 660 s that ctest gives this test, with the network's stop
  // A seeds on router 2; router 3 runs the three engines, leech30 with an RPC server. Zero-hop
  // tunnels everywhere: with one hop, a loaded machine lost the seeder's datagrams for minutes
  // while its tunnels were rebuilt, and the rows do not depend on the tunnels' length
  std::vector<std::string> args = {"--no-restart", "--tunnel-hops", "0", "--late-2", "--late-3"};
  for (const char* t : {"2:seed", "3:leech", "3:leech30", "3:leech300"}) args.insert(args.end(), {"--torrents", t});
  for (const char* o : {"leech30:rpcport={spare:2}", "leech30:rpcpath=transmission", "leech300:rpcport={spare:3}",
                        "leech300:rpcpath=transmission"})
    args.insert(args.end(), {"--tunnel-option", o});
  AddZeroHopTunnels(args);
  LocalNet net(3, args, "udptracker");
  ASSERT_TRUE(net.WaitReady(budget.Up(120s))) << net.Dir();

  // the tracker, and the keys of router 3's engines, made by router 1 before they start
  std::vector<Engine> engines = {{"leech",
                                  "short7+action2+unknownid,forged+toport:" + std::to_string(kDhtPort + 1) +
                                      "+dhtquery:" + std::to_string(kDhtPort + 1) + ",c16",
                                  {},
                                  {}},
                                 {"leech30", "c18:30,a/error:overloaded,hold:1,a/error:,hold:2,a/peers", {}, {}},
                                 {"leech300", "c18:300", {}, {}}};
  net.Command(1, "udptracker trk " + std::to_string(kTrackerPort) + " 0");
  for (const auto& e : engines) net.Command(1, "keys " + net.RouterDir(3) + "/" + e.name + ".dat");
  std::string trackerB32;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto lines = ReadLines(net.RouterDir(1) + "/live-udpt-trk.txt");
        if (lines.empty()) return false;
        std::istringstream words(lines[0]);
        std::string hash;
        words >> hash >> trackerB32;
        return trackerB32.size() == 60;
      },
      budget.Up(30s)))
      << "the tracker's destination did not start: " << net.Dir();
  for (auto& e : engines) {
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(net.RouterDir(3) + "/" + e.name + ".dat"); }, budget.Up(10s)));
    e.keys = ReadKeys(net.RouterDir(3) + "/" + e.name + ".dat");
    ASSERT_EQ(e.keys.hash64.size(), 44u);
    e.peerIdHex = HexOf("-ZORV-" + e.keys.hash64.substr(0, 14));
    net.Command(1, "udpplay trk " + e.keys.hash64 + " " + e.script);
  }
  // leech's DHT port, from the first record of its nodes file (its own id, hash and port)
  fs::create_directories(net.RouterDir(3) + "/torrents");
  Shell("/usr/bin/python3 - '" + net.RouterDir(3) + "/leech.dat' '" + net.RouterDir(3) + "/torrents/" +
        engines[0].keys.hash52 + ".dht' " + std::to_string(kDhtPort) +
        " <<'EOF'\n"
        "import hashlib, struct, sys\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "(n,) = struct.unpack('>H', data[385:387])\n"
        "h = hashlib.sha256(data[:387 + n]).digest()\n"
        "port = int(sys.argv[3])\n"
        "node = h[:4] + bytes([h[4] ^ (port >> 8), h[5] ^ (port & 255)]) + bytes(14)\n"
        "open(sys.argv[2], 'wb').write(node + h + struct.pack('>H', port))\n"
        "EOF\n");

  // the album, announcing to the tracker, on the seeder and as a .torrent for each leech
  const std::string work = net.Dir() + "/work";
  fs::create_directories(work);
  MakeTorrent(work, "album", 5, "udp://" + trackerB32 + ":" + std::to_string(kTrackerPort) + "/announce");
  const auto sums = TorrentSums(work, "album");
  ASSERT_TRUE(AllSums(sums));
  const std::string infoHashHex = InfoHash(work + "/album.torrent");
  ASSERT_EQ(infoHashHex.size(), 40u);
  const fs::path seedDir = fs::path(net.RouterDir(2)) / "seed";
  fs::copy(work + "/album", seedDir / "album", fs::copy_options::recursive);
  fs::copy_file(work + "/album.torrent", seedDir / "album.torrent");
  for (const auto& e : engines)
    if (e.name != "leech300") fs::copy_file(work + "/album.torrent", net.RouterDir(3) + "/" + e.name + "/album.torrent");
  const std::string metainfo = Shell("base64 -w0 '" + work + "/album.torrent'");
  ASSERT_FALSE(metainfo.empty());
  bool added300 = false;
  for (int i : {2, 3}) std::ofstream(net.RouterDir(i) + "/start") << "\n";

  const std::string trackerLog = net.RouterDir(1) + "/live-udpt-trk-log.txt";
  const std::string& leech = engines[0].keys.hash64;
  const std::string& leech30 = engines[1].keys.hash64;
  const std::string& leech300 = engines[2].keys.hash64;
  // every file under its own name and no ".part" left (the sums are compared at the end)
  auto complete = [&](const Engine& e) {
    const std::string dir = net.RouterDir(3) + "/" + e.name;
    for (const char* f : {"a.bin", "sub/b.bin", "c.bin"})
      if (!fs::exists(dir + "/album/" + f)) return false;
    return PartFilesBelow(dir).empty();
  };
  // leech30's message through its RPC server: "overloaded", then empty ("Success") before its
  // announce that gets peers; each reading counts only when the tracker log shows that reply
  // not yet sent both before and after it. The tracker answers nothing after each of the two
  // errors until the reading shows it (its hold steps), so a slow reading cannot miss one.
  std::vector<std::string> results;
  auto peersSent = [&] {
    auto log = ReadTrackerLog(trackerLog);
    return FindReply(log[leech30], "peers") != nullptr;
  };
  auto release = [&](int k) {
    std::ofstream(net.RouterDir(1) + "/live-udpt-trk-release-" + std::to_string(k)) << "\n";
  };
  auto done = [&] {
    std::this_thread::sleep_for(400ms);
    if (!peersSent()) {
      const std::string r = LastAnnounceResult(net.SparePort(2));
      if (!peersSent() && (results.empty() || results.back() != r)) results.push_back(r);
      const auto overloaded = std::find(results.begin(), results.end(), "overloaded");
      if (overloaded != results.end()) release(1);
      if (overloaded != results.end() && std::find(overloaded, results.end(), "Success") != results.end()) release(2);
    }
    if (!added300 && complete(engines[0]) && complete(engines[1])) {
      const std::string reply = TorrentsRpc(net.SparePort(3), R"({"method":"torrent-add","arguments":{"metainfo":")" +
                                                                  metainfo + R"("}})");
      added300 = reply.find("\"torrent-added\"") != std::string::npos;
    }
    auto log = ReadTrackerLog(trackerLog);
    const Reply* r300 = FindReply(log[leech300], "c18:300");
    // the connects checked below: leech's fourth (60 s after its 16-byte reply) and leech30's
    // second, not only a request after those replies (an announce on the connection just made);
    // and leech30's script played to its end (the peers follow both errors and their readings),
    // or its second connect could end the wait before the announce that reads the empty error
    return std::all_of(engines.begin(), engines.end(), complete) && peersSent() &&
           RequestAfter(log[leech], "c16") &&
           ConnectTimes(log[leech]).size() >= 4 && RequestAfter(log[leech30], "c18:30") &&
           ConnectTimes(log[leech30]).size() >= 2 && r300 && !log[leech300].requests.empty() &&
           log[leech300].requests.back().ms > r300->ms + 62000;
  };
  EXPECT_TRUE(WaitUntil(done, budget.Up(400s))) << net.Dir();

  for (const auto& e : engines) {
    EXPECT_EQ(TorrentSums(net.RouterDir(3) + "/" + e.name, "album"), sums) << e.name << ": " << net.Dir();
    EXPECT_EQ(PartFilesBelow(net.RouterDir(3) + "/" + e.name), std::vector<std::string>{}) << e.name;
  }
  auto log = ReadTrackerLog(trackerLog);
  for (const auto& e : engines) CheckRequests(log[e.keys.hash64], e, infoHashHex);
  const auto routerLog = net.RouterDir(3);

  {
    SCOPED_TRACE("leech: the refused replies, then 16 bytes: 60 s");
    const Exchange& x = log[leech];
    ASSERT_GE(x.requests.size(), 4u) << net.Dir();
    for (size_t i = 0; i < 3; i++) EXPECT_TRUE(x.requests[i].IsConnect()) << i << ": nothing before was taken";
    const uint32_t tx1 = uint32_t(Field(x.requests[0].hex, 12, 4));
    const int port2 = x.requests[1].fromPort;
    EXPECT_EQ(LogLinesWith(routerLog, "TorrentsTunnel: Unexpected action 2 from tracker").size(), 1u);
    EXPECT_EQ(LogLinesWith(routerLog, "TorrentsTunnel: Datagram tracker transaction " +
                                          std::to_string(tx1 ^ 0x80000000u) + " not found")
                  .size(),
              1u);
    EXPECT_EQ(LogLinesWith(routerLog,
                           "answered to port " + std::to_string(port2 + 1) + " instead of " + std::to_string(port2))
                  .size(),
              1u)
        << "the forged reply was not refused for its port";
    // the DHT heard the query sent to that port right after the reply (it ignores the reply's
    // bytes without a word), so that port's datagrams reached it
    EXPECT_EQ(LogLinesWith(routerLog, "TorrentsDHT: Query can't come as raw datagram").size(), 1u)
        << "datagrams to the DHT port + 1 did not reach the DHT";
    for (const auto& r : x.requests) EXPECT_NE(r.fromPort, kDhtPort + 1);
    const Reply* c16 = FindReply(x, "c16");
    ASSERT_TRUE(c16);
    const auto connects = ConnectTimes(x);
    ASSERT_GE(connects.size(), 4u);
    EXPECT_GE(connects[3], c16->ms + 60000);
    EXPECT_LE(connects[3], c16->ms + 90000);
    EXPECT_TRUE(x.requests[3].IsAnnounce()) << "the connection is used once it is made";
  }
  {
    SCOPED_TRACE("leech30: 18 bytes with 30: 60 s; an error, then an empty error");
    const Exchange& x = log[leech30];
    const Reply* c18 = FindReply(x, "c18:30");
    ASSERT_TRUE(c18);
    const auto connects = ConnectTimes(x);
    ASSERT_GE(connects.size(), 2u);
    EXPECT_TRUE(x.requests[0].IsConnect());
    EXPECT_GE(connects[1], c18->ms + 60000);
    EXPECT_LE(connects[1], c18->ms + 90000);
    EXPECT_TRUE(FindReply(x, "error:overloaded"));
    EXPECT_TRUE(FindReply(x, "error:"));
    EXPECT_EQ(LogLinesWith(routerLog, "TorrentsTunnel: Datagram tracker error response: overloaded").size(), 1u);
    const auto errors = LogLinesWith(routerLog, "TorrentsTunnel: Datagram tracker error response:");
    EXPECT_EQ(
        std::count_if(errors.begin(), errors.end(),
                      [](const std::string& l) { return l.size() >= 10 && l.substr(l.size() - 10) == "response: "; }),
        1);
    // the RPC's readings: the message "overloaded", then an empty one
    const auto overloaded = std::find(results.begin(), results.end(), "overloaded");
    EXPECT_NE(overloaded, results.end()) << ::testing::PrintToString(results);
    if (overloaded != results.end()) {
      EXPECT_NE(std::find(overloaded, results.end(), "Success"), results.end()) << ::testing::PrintToString(results);
    }
  }
  {
    SCOPED_TRACE("leech300: 18 bytes with 300: no connect since");
    const Exchange& x = log[leech300];
    EXPECT_EQ(ConnectTimes(x).size(), 1u);
    const Reply* r300 = FindReply(x, "c18:300");
    ASSERT_TRUE(r300);
    ASSERT_FALSE(x.requests.empty());
    EXPECT_GT(x.requests.back().ms, r300->ms + 62000) << "no announce came after 60 s on that connection";
  }
  // a completed announce with nothing left and numwant 0 from an engine that finished while
  // connected (the check of the bytes above holds it to those values)
  int completed = 0;
  for (const auto& e : engines)
    for (const auto& r : log[e.keys.hash64].requests)
      if (r.IsAnnounce() && r.hex.size() == 196 && Field(r.hex, 80, 4) == 1) completed++;
  EXPECT_GE(completed, 1);
}

}  // namespace

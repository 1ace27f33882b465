#ifndef ZORV_TESTS_LIVE_LIVE_TORRENT_H
#define ZORV_TESTS_LIVE_LIVE_TORRENT_H

// The torrent live tests' tools: torrents made by python3-libtorrent (torrent_live.py), their
// files' SHA-1 sums, a torrents section in a router's tunnels.d and requests to an engine's
// JSON-RPC server.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "LiveNginx.h"

namespace zorv_live {

inline const std::string& TorrentHelper() {
  static const std::string path = std::string(ZORV_SOURCE_DIR) + "/tests/live/torrent_live.py";
  return path;
}

inline bool HaveLibtorrent() { return std::system("/usr/bin/python3 -c 'import libtorrent' >/dev/null 2>&1") == 0; }

// Three files of seeded random bytes under folder/name and folder/name.torrent, whose announce
// URL is tracker (none when empty).
inline void MakeTorrent(const std::string& folder, const std::string& name, int seed, const std::string& tracker = "") {
  Shell("/usr/bin/python3 '" + TorrentHelper() + "' make '" + folder + "' " + name + " " + std::to_string(seed) +
        (tracker.empty() ? "" : " '" + tracker + "'"));
}

inline std::string Sha1(const std::string& path) {
  std::istringstream words(Shell("sha1sum '" + path + "' 2>/dev/null"));
  std::string sum;
  words >> sum;
  return sum;
}

// The SHA-1 sums of the three files of torrent folder/name ("" for a missing one).
inline std::vector<std::string> TorrentSums(const std::string& folder, const std::string& name) {
  std::vector<std::string> sums;
  for (const char* f : {"a.bin", "sub/b.bin", "c.bin"}) sums.push_back(Sha1(folder + "/" + name + "/" + f));
  return sums;
}

inline bool AllSums(const std::vector<std::string>& sums) {
  for (const auto& s : sums)
    if (s.size() != 40) return false;
  return !sums.empty();
}

inline std::string InfoHash(const std::string& torrent) {
  std::istringstream words(Shell("/usr/bin/python3 -c 'import libtorrent as lt, sys; "
                                 "print(lt.torrent_info(sys.argv[1]).info_hashes().v1)' '" +
                                 torrent + "' 2>/dev/null"));
  std::string hex;
  words >> hex;
  return hex;
}

// A torrents section (keys torrents.dat, 1-hop tunnels) in routerDir/tunnels.d, read at the
// router's start; extra holds more "key = value" lines.
inline void WriteTorrentsSection(const std::string& routerDir, const std::string& torrentsDir,
                                 const std::string& extra) {
  std::filesystem::create_directories(routerDir + "/tunnels.d");
  std::filesystem::create_directories(torrentsDir);
  std::ofstream(routerDir + "/tunnels.d/torrents.conf")
      << "[torrents]\ntype = torrents\nkeys = torrents.dat\ntorrentsdir = " << torrentsDir
      << "\nweb = false\ninbound.length = 1\noutbound.length = 1\n"
      << extra;
}

// One JSON-RPC request to the engine's server on 127.0.0.1:port (rpcpath transmission).
inline std::string TorrentsRpc(int port, const std::string& request) {
  return Shell("/usr/bin/python3 '" + TorrentHelper() + "' rpc " + std::to_string(port) + " '" + request + "'");
}

}  // namespace zorv_live

#endif

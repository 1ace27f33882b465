#ifndef ZORV_TESTS_LIVE_LIVE_TORRENT_H
#define ZORV_TESTS_LIVE_LIVE_TORRENT_H

// The torrent live tests' tools: torrents made by python3-libtorrent (torrent_live.py), their
// files' SHA-1 or SHA-256 sums, torrents sections and tunnels in a router's tunnels.d and
// requests to an engine's JSON-RPC server.

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "LiveNginx.h"
#include "LocalNet.h"

namespace zorv_live {

inline const std::string& TorrentHelper() {
  static const std::string path = std::string(ZORV_SOURCE_DIR) + "/tests/live/torrent_live.py";
  return path;
}

inline bool HaveLibtorrent() { return std::system("/usr/bin/python3 -c 'import libtorrent' >/dev/null 2>&1") == 0; }

// Three files of seeded random bytes under folder/name and folder/name.torrent (8 MiB in
// 256 KiB pieces), with that announce URL when one is given.
inline void MakeTorrent(const std::string& folder, const std::string& name, int seed,
                        const std::string& announce = "") {
  Shell("/usr/bin/python3 '" + TorrentHelper() + "' make '" + folder + "' " + name + " " + std::to_string(seed) +
        (announce.empty() ? "" : " '" + announce + "'"));
}

// The sum a tool (sha1sum, sha256sum) prints for a file, "" when there is none.
inline std::string FileSum(const std::string& path, const std::string& tool = "sha1sum") {
  std::istringstream words(Shell(tool + " '" + path + "' 2>/dev/null"));
  std::string sum;
  words >> sum;
  return sum;
}

// The sums of the three files of torrent folder/name ("" for a missing one).
inline std::vector<std::string> TorrentSums(const std::string& folder, const std::string& name,
                                            const std::string& tool = "sha1sum") {
  std::vector<std::string> sums;
  for (const char* f : {"a.bin", "sub/b.bin", "c.bin"}) sums.push_back(FileSum(folder + "/" + name + "/" + f, tool));
  return sums;
}

// Whether every sum is there (40 hex digits of SHA-1, or 64 of SHA-256).
inline bool AllSums(const std::vector<std::string>& sums) {
  for (const auto& s : sums)
    if (s.size() != 40 && s.size() != 64) return false;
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

// The .b32.i2p address of the network's server tunnel name (from its tunnels.txt).
inline std::string TunnelAddress(const LocalNet& net, const std::string& name) {
  for (const auto& l : ReadLines(net.Dir() + "/tunnels.txt")) {
    std::istringstream words(l);
    std::string n, kind, router, hostPort, address;
    words >> n >> kind >> router >> hostPort >> address;
    if (n == name && kind == "server") return address;
  }
  return "";
}

// A section with 1-hop tunnels in router i's tunnels.d, read at its next SIGHUP.
inline void WriteTunnelSection(const LocalNet& net, int i, const std::string& name, const std::string& lines) {
  const std::string dir = net.RouterDir(i) + "/tunnels.d";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/" + name + ".conf") << "[" << name << "]\n"
                                            << lines << "inbound.length = 1\noutbound.length = 1\n";
}

// A SIGHUP to router i: it reads its tunnels again. Signals sent close together may come as
// one, so a test writes all its sections before.
inline void ReloadTunnels(const LocalNet& net, int i) {
  const auto pid = ReadLines(net.RouterDir(i) + "/zorv.pid");
  if (!pid.empty()) kill(pid_t(std::stol(pid[0])), SIGHUP);
}

// A client tunnel on address:port to port 6881 of a destination, in router i's tunnels.d, and
// the SIGHUP that reads it.
inline void AddClientTunnel(const LocalNet& net, int i, const std::string& name, int port, const std::string& b32,
                            const std::string& address = "127.0.0.1") {
  WriteTunnelSection(net, i, name,
                     "type = client\naddress = " + address + "\nport = " + std::to_string(port) +
                         "\ndestination = " + b32 + "\ndestinationport = 6881\nkeys = transient-" + name + "\n");
  ReloadTunnels(net, i);
}

// Whether a helper printed the line.
inline bool Printed(const std::string& log, const std::string& line) {
  const auto lines = ReadLines(log);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace zorv_live

#endif

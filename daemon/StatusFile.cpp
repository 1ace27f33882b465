/*
 * Sums up the router's transport sessions and tunnels in one line and replaces the status file
 * with it by a rename, so that a reader never meets a half-written line.
 */
#include "StatusFile.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "transport/Transports.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"
#include "util/FS.h"
#include "util/Log.h"

namespace i2p {
namespace util {

std::string RouterStatusLine() {
  auto& tunnels = i2p::tunnel::tunnels;
  const auto pool = tunnels.GetExploratoryPool();
  int tested = 0;
  // Also adds to tested, so both directions must be counted before the line is put together.
  // Without an exploratory pool the result is 0.
  auto count = [&](const auto& list) {
    int n = 0;
    for (const auto& t : list)
      if (pool && t && t->GetTunnelPool() == pool && t->IsEstablished()) {
        n++;
        if (t->LatencyIsKnown()) tested++;
      }
    return n;
  };
  const int in = count(tunnels.GetInboundTunnels()), out = count(tunnels.GetOutboundTunnels());
  const auto sessions = i2p::transport::transports.CountEstablishedSessions();
  std::ostringstream line;
  char success[16];
  std::snprintf(success, sizeof(success), "%.2f", tunnels.GetBuildSuccessRate());
  line << "ntcp2 " << sessions.ntcp2 << " ssu2 " << sessions.ssu2 << " inbound " << in << " outbound " << out
       << " tested " << tested << " transit " << tunnels.CountTransitTunnels() << " success " << success;
  return line.str();
}

void WriteStatusFile() {
  const std::string path = i2p::fs::JoinDataDir(kStatusFileName), tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << RouterStatusLine() << "\n";
    // Flushing before the rename brings write errors to light; on failure the previous status file
    // stays in place.
    if (!f.flush()) {
      LogPrint(eLogDebug, "Daemon: Could not write ", tmp);
      return;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) LogPrint(eLogDebug, "Daemon: Could not rename ", tmp);
}

void RemoveStatusFile() {
  std::remove(i2p::fs::JoinDataDir(kStatusFileName).c_str());
  // A failed write or rename can leave the temporary file behind.
  std::remove(i2p::fs::JoinDataDir(std::string(kStatusFileName) + ".tmp").c_str());
}

}  // namespace util
}  // namespace i2p

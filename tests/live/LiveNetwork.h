#ifndef ZORV_TESTS_LIVE_LIVE_NETWORK_H
#define ZORV_TESTS_LIVE_LIVE_NETWORK_H

// A live router's IPv4 status, error and testing flag and its published introducers, read from
// the live-network.txt its remote control rewrites every second; and the lines of its log.

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "LocalNet.h"

namespace zorv_live {

struct LiveNetwork {
  bool ok = false;
  int status = -1, error = -1, testing = -1;
  struct Introducer {
    std::string hash;
    unsigned long tag = 0, exp = 0;
  };
  std::vector<Introducer> introducers;
  std::string text;
};

// Options for every router of the network: its exploratory and shared-destination tunnels
// have no hops, so no tunnel build brings two routers together that the test keeps apart; the
// HTTP and SOCKS proxies, whose destination builds 3-hop tunnels, are off.
inline void AddZeroHopTunnels(std::vector<std::string>& args) {
  for (const char* kv : {"exploratory.inbound.length=0", "exploratory.outbound.length=0",
                         "shareddest.inbound.length=0", "shareddest.outbound.length=0", "httpproxy.enabled=false",
                         "socksproxy.enabled=false"}) {
    args.push_back("--set");
    args.push_back(kv);
  }
}

inline LiveNetwork ReadLiveNetwork(const std::string& routerDir) {
  LiveNetwork n;
  const auto lines = ReadLines(routerDir + "/live-network.txt");
  for (const auto& l : lines) n.text += l + "\n";
  if (lines.empty()) return n;
  std::istringstream first(lines[0]);
  std::string k1, k2, k3;
  first >> k1 >> n.status >> k2 >> n.error >> k3 >> n.testing;
  n.ok = first && k1 == "status" && k2 == "error" && k3 == "testing";
  for (size_t j = 1; j < lines.size(); j++) {
    std::istringstream words(lines[j]);
    std::string word;
    LiveNetwork::Introducer in;
    words >> word >> in.hash >> in.tag >> in.exp;
    if (words && word == "introducer") n.introducers.push_back(in);
  }
  return n;
}

// A test's whole time: each wait takes at most what is left of it, so the test ends (and
// cleans up) well before the runner's own time-out stops it without clean-up.
class TimeBudget {
 public:
  explicit TimeBudget(std::chrono::seconds total) : m_End(std::chrono::steady_clock::now() + total) {}
  std::chrono::milliseconds Up(std::chrono::milliseconds limit) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_End - std::chrono::steady_clock::now());
    return std::max(std::chrono::milliseconds(0), std::min(limit, left));
  }
  bool Spent() const { return std::chrono::steady_clock::now() >= m_End; }

 private:
  std::chrono::steady_clock::time_point m_End;
};

// The lines of the router's log that hold the text.
inline std::vector<std::string> LogLinesWith(const std::string& routerDir, const std::string& text) {
  std::vector<std::string> found;
  for (auto& l : ReadLines(routerDir + "/zorv.log"))
    if (l.find(text) != std::string::npos) found.push_back(l);
  return found;
}

}  // namespace zorv_live

#endif

// DHT lookups: the time and the number of nodes asked of get_peers for 20 announced info
// hashes and of find_node for 20 random targets, median and worst, on the DHT tests' in-process
// network of 30 nodes (each starting with 6 others in its table; datagrams delivered at once on
// one loop, time-outs on the test clock, where they cost no time). Given the lines of a run on
// a local network of routers (scripts/bench-dht-localnet.sh: "get_peers <ms> <asked>
// found|none", "find_node <ms> <asked>"), it prints those figures beside these and the ratio:
// the network's share of the cost.
//
//   bench_torrent_dht_lookups [LOOKUPS_FILE]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "DHTTestNet.h"
#include "util/Log.h"

using namespace i2p::torrents;
using namespace dht_test;
using Member = DHTTestNet::Member;

namespace {

constexpr int kNodes = 30, kKnown = 6, kLookups = 20;

struct Lookup {
  double ms = 0;
  int asked = 0;
  bool found = true;
};

struct Figures {
  std::vector<Lookup> getPeers, findNode;
};

DHTID Drawn(std::mt19937& mt) {
  DHTID id;
  for (auto& b : id) b = uint8_t(mt());
  return id;
}

// Runs the loop until the lookup waits for nothing, letting unanswered queries time out on the
// test clock (a node whose full bucket refused the asker does not answer).
void RunLookup(DHTTestNet& net, Member& m, const std::shared_ptr<RequestInfo>& lookup) {
  for (int i = 0; lookup && i < 4 * DHT_GET_PEERS_ATTEMPTS; i++) {
    net.Settle();
    if (!m.dht->IsLookupWaiting(lookup)) return;
    AdvanceSeconds(DHT_REQUEST_TIMEOUT + 1);
    m.dht->RunRequests();
  }
}

template <typename F>
Lookup Timed(DHTTestNet& net, Member& m, F start) {
  const auto t0 = std::chrono::steady_clock::now();
  auto lookup = start();
  RunLookup(net, m, lookup);
  Lookup l;
  l.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  l.asked = lookup ? lookup->attempts : 0;
  l.found = lookup && (!lookup->torrent || lookup->gotValues);
  return l;
}

Figures InProcess() {
  DHTTestNet net;
  std::vector<Member*> nodes;
  for (int i = 0; i < kNodes; i++) nodes.push_back(&net.AddNode(uint16_t(6881 + i * 3)));
  for (int i = 0; i < kNodes; i++)
    for (int k = 1; k <= kKnown; k++) {
      auto& b = *nodes[size_t((i + k * 7) % kNodes)];
      nodes[size_t(i)]->dht->GetRoutingTable()->AddNode(
          std::make_shared<Node>(b.dht->GetOwnID(), b.link->GetIdentHash(), b.dht->GetPort()),
          i2p::util::MonotonicSeconds());
    }
  Member& seeder = *nodes[0];
  Member& asker = *nodes[17];
  std::mt19937 mt(7);
  std::vector<std::shared_ptr<Torrent>> torrents;
  for (int k = 0; k < kLookups; k++) {
    auto t = std::make_shared<Torrent>(Drawn(mt));
    t->SetComplete();
    torrents.push_back(t);
    RunLookup(net, seeder, seeder.dht->AnnounceTorrent(t));
  }
  Figures f;
  for (auto& t : torrents) {
    auto mine = std::make_shared<Torrent>(t->GetInfoHash());
    mine->SetComplete();
    f.getPeers.push_back(Timed(net, asker, [&] { return asker.dht->AnnounceTorrent(mine); }));
  }
  for (int k = 0; k < kLookups; k++) {
    const DHTID target = Drawn(mt);
    f.findNode.push_back(Timed(net, asker, [&] { return asker.dht->FindNode(target); }));
  }
  return f;
}

Figures Read(const std::string& path) {
  Figures f;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, found;
    Lookup l;
    words >> kind >> l.ms >> l.asked >> found;
    if (words.fail() && kind != "find_node") continue;
    l.found = found != "none";
    if (kind == "get_peers") f.getPeers.push_back(l);
    if (kind == "find_node" && l.asked > 0) f.findNode.push_back(l);
  }
  return f;
}

struct Summary {
  double medianMs = 0, worstMs = 0, medianAsked = 0;
  int worstAsked = 0, found = 0, n = 0;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

Summary Summarize(const std::vector<Lookup>& lookups) {
  Summary s;
  std::vector<double> ms, asked;
  for (const auto& l : lookups) {
    ms.push_back(l.ms);
    asked.push_back(l.asked);
    s.worstMs = std::max(s.worstMs, l.ms);
    s.worstAsked = std::max(s.worstAsked, l.asked);
    s.found += l.found;
  }
  s.medianMs = Median(ms);
  s.medianAsked = Median(asked);
  s.n = int(lookups.size());
  return s;
}

// found: the get_peers lookups that ended with a "values" answer (find_node has no such end).
std::string Found(const char* kind, const Summary& s) {
  return std::string(kind) == "get_peers" ? ", " + std::to_string(s.found) + " found" : "";
}

void Print(const char* kind, const Summary& net, const Summary* live) {
  std::printf("%s in process (%d nodes): %d lookups%s; %.3f ms median, %.3f ms worst; %.1f nodes asked median, %d worst\n",
              kind, kNodes, net.n, Found(kind, net).c_str(), net.medianMs, net.worstMs, net.medianAsked, net.worstAsked);
  if (!live) return;
  std::printf("%s on the local network: %d lookups%s; %.0f ms median, %.0f ms worst; %.1f nodes asked median, %d worst\n",
              kind, live->n, Found(kind, *live).c_str(), live->medianMs, live->worstMs, live->medianAsked, live->worstAsked);
  std::printf("%s ratio local network / in process: time %.0f x median, %.0f x worst; nodes asked %.2f x median\n", kind,
              net.medianMs > 0 ? live->medianMs / net.medianMs : 0, net.worstMs > 0 ? live->worstMs / net.worstMs : 0,
              net.medianAsked > 0 ? live->medianAsked / net.medianAsked : 0);
}

}  // namespace

int main(int argc, char** argv) {
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  const Figures net = InProcess();
  Figures live;
  if (argc > 1) live = Read(argv[1]);
  const Summary gp = Summarize(net.getPeers), fn = Summarize(net.findNode);
  const Summary lgp = Summarize(live.getPeers), lfn = Summarize(live.findNode);
  Print("get_peers", gp, argc > 1 ? &lgp : nullptr);
  Print("find_node", fn, argc > 1 ? &lfn : nullptr);
  return 0;
}

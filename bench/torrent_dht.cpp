// The DHT's codec and table, only to rule out pathologies, each against a baseline of the
// same run:
// - KRPC decode (ParseDHTMessage) of a get_peers answer with 100 values and of a find_node
//   answer with 8 nodes, against a ParseDictionaryToMap walk of the same bytes;
// - KRPC encode of the same answers, against one copy of their bytes;
// - AddNode of fresh ids into a full table (refused or splitting), against FindBucket alone.

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "torrent/Bencode.h"
#include "torrent/DHTMessages.h"
#include "torrent/DHTRoutingTable.h"

using namespace i2p::torrents;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

template <typename F>
double PerSecond(size_t n, F f) {
  auto t0 = Clock::now();
  for (size_t i = 0; i < n; i++) f(i);
  return double(n) / Seconds(t0, Clock::now());
}

volatile size_t g_Sink;

}  // namespace

int main() {
  std::mt19937 mt(1);
  DHTID own;
  for (auto& b : own) b = uint8_t(mt());
  std::vector<std::string> values;
  for (int i = 0; i < 100; i++) values.emplace_back(32, char('a' + i % 26));
  std::string nodes(8 * DHT_COMPACT_NODE_SIZE, 'n');
  const std::string t = EncodeDHTTransactionID(0x1234);
  struct {
    const char* name;
    std::string bytes;
    std::function<std::string()> encode;
  } msgs[] = {
      {"get_peers answer, 100 values", EncodeDHTResponse(EncodeGetPeersValuesResponse(own, 42, values), t),
       [&]() { return EncodeDHTResponse(EncodeGetPeersValuesResponse(own, 42, values), t); }},
      {"find_node answer, 8 nodes", EncodeDHTResponse(EncodeFindNodeResponse(own, nodes), t),
       [&]() { return EncodeDHTResponse(EncodeFindNodeResponse(own, nodes), t); }},
  };
  const size_t n = 200000;
  for (auto& m : msgs) {
    double decode = PerSecond(n, [&](size_t) { g_Sink = ParseDHTMessage(m.bytes, true).values.size(); });
    double walk = PerSecond(n, [&](size_t) {
      std::map<std::string_view, std::string_view> map;
      g_Sink = ParseDictionaryToMap(m.bytes, map);
    });
    double encode = PerSecond(n, [&](size_t) { g_Sink = m.encode().size(); });
    double copy = PerSecond(n, [&](size_t) { g_Sink = std::string(m.bytes).size(); });
    std::printf("%s (%zu bytes): decode %.0f/s = %.2f x a bencode walk; encode %.0f/s = %.2f x a copy\n", m.name,
                m.bytes.size(), decode, decode / walk, encode, encode / copy);
  }
  DHTRoutingTable table(own, 0);
  std::vector<std::shared_ptr<Node>> fresh;
  for (int i = 0; i < 200000; i++) {
    DHTID id;
    for (auto& b : id) b = uint8_t(mt());
    fresh.push_back(std::make_shared<Node>(id, i2p::data::IdentHash(), 1));
  }
  for (int i = 0; i < 5000; i++) table.AddNode(fresh[i], 0);  // fills the table
  double add = PerSecond(fresh.size() - 5000, [&](size_t i) { g_Sink = table.AddNode(fresh[5000 + i], 0) ? 1 : 0; });
  double find = PerSecond(fresh.size() - 5000, [&](size_t i) { g_Sink = size_t(table.FindBucket(fresh[5000 + i]->id)); });
  std::printf("AddNode into a full table (%zu nodes, %zu buckets): %.0f/s = %.2f x FindBucket\n", table.GetNumNodes(),
              table.GetNumBuckets(), add, add / find);
  return 0;
}

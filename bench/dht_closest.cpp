// The floodfill closest to a routing key: FindClosest of the floodfill trie among 2,000
// floodfills against a linear scan of the same set for the smallest XOR distance, and
// FindClosestN (3 and 8) against a full sort by distance.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "netdb/KadDHT.h"

namespace {

using i2p::data::IdentHash;

// Holds only a hash and the accessor the trie's element type offers, so no router data is loaded
// along with the keys.
struct Floodfill {
  IdentHash hash;
  const IdentHash& GetIdentHash() const { return hash; }
};
using Tree = i2p::data::BasicRouterHashTree<Floodfill>;

constexpr int kFloodfills = 2000;
constexpr int kKeys = 20000;

// Sums what find returns over the keys and divides the elapsed time by their number, so keys must
// not be empty.
template <typename F>
double NanosPerKey(const std::vector<IdentHash>& keys, F find) {
  const auto start = std::chrono::steady_clock::now();
  size_t sink = 0;
  for (const auto& k : keys) sink += find(k);
  const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  // The empty asm statement claims to read sink, which forces the compiler to compute it;
  // otherwise the calls to find could be dropped as unused.
  asm volatile("" : : "r"(sink) : "memory");
  return ns / double(keys.size());
}

}  // namespace

int main() {
  std::mt19937 gen(42);
  // Captures the generator by reference, so each call continues one sequence: first the
  // floodfills, then the keys. With the fixed seed, changing kFloodfills also changes the keys.
  auto random = [&gen]() {
    IdentHash h;
    for (size_t i = 0; i < 32; i++) h.data()[i] = uint8_t(gen());
    return h;
  };
  std::vector<std::shared_ptr<Floodfill>> all;
  Tree tree;
  for (int i = 0; i < kFloodfills; i++) {
    all.push_back(std::make_shared<Floodfill>(Floodfill{random()}));
    tree.Insert(all.back());
  }
  std::vector<IdentHash> keys;
  for (int i = 0; i < kKeys; i++) keys.push_back(random());

  // A null best marks the first pass, so bestDist is never compared before it is set. The strict
  // comparison keeps the earlier entry on a tie. The first byte of the winner serves both as the
  // value to check against the trie and as the sink.
  auto linear = [&](const IdentHash& k) {
    const Floodfill* best = nullptr;
    i2p::data::Tag<32> bestDist;
    for (const auto& f : all) {
      auto d = i2p::data::XORMetric(f->hash, k);
      if (!best || d < bestDist) {
        best = f.get();
        bestDist = d;
      }
    }
    return size_t(best->hash.data()[0]);
  };
  auto trie = [&](const IdentHash& k) { return size_t(tree.FindClosest(k)->hash.data()[0]); };
  // the two answers agree before anything is timed
  for (int i = 0; i < 200; i++)
    if (linear(keys[i]) != trie(keys[i])) {
      std::printf("mismatch between the trie and the scan\n");
      return 1;
    }
  auto sorted = [&](size_t n) {
    // n is copied because the parameter is gone once sorted returns, while the set lives on in
    // main.
    return [&, n](const IdentHash& k) {
      std::vector<std::pair<i2p::data::Tag<32>, const Floodfill*>> d;
      d.reserve(all.size());
      for (const auto& f : all) d.emplace_back(i2p::data::XORMetric(f->hash, k), f.get());
      // Orders just the n nearest and leaves the rest in unspecified order; n must not exceed the
      // size of the set, here 8 against 2,000.
      std::partial_sort(d.begin(), d.begin() + long(n), d.end(),
                        [](const auto& a, const auto& b) { return a.first < b.first; });
      return size_t(d[0].second->hash.data()[0]);
    };
  };
  auto trieN = [&](size_t n) {
    return [&, n](const IdentHash& k) { return tree.FindClosestN(k, n).size(); };
  };

  double bestLinear = 1e18, bestTrie = 1e18, best3 = 1e18, bestSort3 = 1e18, best8 = 1e18, bestSort8 = 1e18;
  for (int round = 0; round < 3; round++) {
    // Each scan or sort is followed by its trie counterpart, so a slow spell of the machine tends
    // to touch both, and the minimum of three rounds drops it.
    bestLinear = std::min(bestLinear, NanosPerKey(keys, linear));
    bestTrie = std::min(bestTrie, NanosPerKey(keys, trie));
    bestSort3 = std::min(bestSort3, NanosPerKey(keys, sorted(3)));
    best3 = std::min(best3, NanosPerKey(keys, trieN(3)));
    bestSort8 = std::min(bestSort8, NanosPerKey(keys, sorted(8)));
    best8 = std::min(best8, NanosPerKey(keys, trieN(8)));
  }
  std::printf("%d floodfills, %d keys\n", kFloodfills, kKeys);
  std::printf("closest, linear scan:        %9.1f ns/key\n", bestLinear);
  std::printf("closest, FindClosest:        %9.1f ns/key  (%.1fx faster than the scan)\n", bestTrie,
              bestLinear / bestTrie);
  std::printf("closest 3, partial sort:     %9.1f ns/key\n", bestSort3);
  // Baseline time over trie time: 3,000 ns against 500 ns prints 6.0x.
  std::printf("closest 3, FindClosestN:     %9.1f ns/key  (%.1fx faster than the sort)\n", best3, bestSort3 / best3);
  std::printf("closest 8, partial sort:     %9.1f ns/key\n", bestSort8);
  std::printf("closest 8, FindClosestN:     %9.1f ns/key  (%.1fx faster than the sort)\n", best8, bestSort8 / best8);
  return 0;
}

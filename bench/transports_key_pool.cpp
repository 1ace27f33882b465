// Ephemeral key pool under a handshake storm: 8 threads take X25519 pairs from the pool
// (target 25, refilled by its own thread), each take followed by one agreement as a handshake
// would do. Prints the p50 and p99 latency of a take against the cost of generating one pair
// on the spot (median of single generations), and their ratios.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto/CryptoKey.h"
#include "transport/X25519KeysPairSupplier.h"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[size_t(p * double(v.size() - 1))];
}

}  // namespace

int main() {
  constexpr int kThreads = 8, kTakes = 2000;
  std::vector<double> generation;
  for (int i = 0; i < 2000; i++) {
    i2p::crypto::X25519Keys k;
    const auto start = Clock::now();
    k.GenerateKeys();
    generation.push_back(Micros(Clock::now() - start));
  }
  const double gen = Percentile(generation, 0.5);

  i2p::transport::X25519KeysPairSupplier pool(25);
  pool.Start();
  while (pool.GetQueueLength() < 25) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  i2p::crypto::X25519Keys peer;
  peer.GenerateKeys();
  std::mutex mutex;
  std::vector<double> takes;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&] {
      std::vector<double> mine;
      mine.reserve(kTakes);
      uint8_t shared[32];
      for (int i = 0; i < kTakes; i++) {
        const auto start = Clock::now();
        auto k = pool.Acquire();
        mine.push_back(Micros(Clock::now() - start));
        if (!k || !k->Agree(peer.GetPublicKey(), shared)) failures++;
      }
      std::lock_guard<std::mutex> l(mutex);
      takes.insert(takes.end(), mine.begin(), mine.end());
    });
  for (auto& th : threads) th.join();
  pool.Stop();
  const double p50 = Percentile(takes, 0.5), p99 = Percentile(takes, 0.99);
  std::printf("Key pool take under a storm of %d threads x %d handshakes vs generating one pair\n", kThreads, kTakes);
  std::printf("  take p50 %.2f us, p99 %.2f us; one generation %.2f us (median); p99/generation %.3f, p50/generation %.3f\n",
              p50, p99, gen, p99 / gen, p50 / gen);
  return failures ? EXIT_FAILURE : 0;
}

// Cost of a log call below the current level against an empty loop iteration.
// Every component logs at debug level on its hot paths, so a suppressed call must cost about
// as much as nothing.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "util/Log.h"

namespace {
constexpr uint64_t kIterations = 200000000;

template <typename F>
double NanosPerIteration(F body) {
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < kIterations; i++) {
    body(i);
    asm volatile("" : : "r"(i) : "memory");  // keeps the loop and its counter
  }
  const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return ns / kIterations;
}
}  // namespace

int main() {
  i2p::log::GetLogWriter().SetLogLevelByName("warn");
  const std::string peer = "abcd";
  double best = 1e9, bestEmpty = 1e9, bestCheck = 1e9;
  for (int round = 0; round < 3; round++) {
    bestEmpty = std::min(bestEmpty, NanosPerIteration([](uint64_t) {}));
    best = std::min(best, NanosPerIteration([&peer](uint64_t i) {
      LogPrint(eLogDebug, "NetDb: Lookup ", i, " for ", peer, " at ", 1.5);
    }));
    bestCheck = std::min(bestCheck, NanosPerIteration([&peer](uint64_t i) {
      if (i2p::log::IsLevelEnabled(eLogDebug)) LogPrint(eLogDebug, "NetDb: ", peer, i);
    }));
  }
  std::printf("empty loop iteration:           %.3f ns\n", bestEmpty);
  std::printf("disabled LogPrint (4 values):   %.3f ns  ratio %.2f\n", best, best / bestEmpty);
  std::printf("IsLevelEnabled guard:           %.3f ns  ratio %.2f\n", bestCheck, bestCheck / bestEmpty);
  return 0;
}

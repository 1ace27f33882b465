#ifndef ZORV_BENCH_CRYPTO_COMMON_H
#define ZORV_BENCH_CRYPTO_COMMON_H

// Timing helpers of the crypto benchmarks: each figure is the best of several interleaved
// rounds, so that the wrapper and its baseline see the same machine state.

#include <chrono>
#include <cstdio>
#include <functional>

namespace zorv_bench {

// Operations per second of f, run `count` times per round, best of `rounds`.
inline double OpsPerSecond(const std::function<void()>& f, int count) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; i++) f();
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return count / d.count();
}

// Runs both alternately for `rounds` rounds and returns the best rate of each.
inline void Compare(const std::function<void()>& subject, const std::function<void()>& baseline, int count,
                    int rounds, double& subjectRate, double& baselineRate) {
  subjectRate = baselineRate = 0;
  for (int r = 0; r < rounds; r++) {
    double b = OpsPerSecond(baseline, count);
    double s = OpsPerSecond(subject, count);
    if (b > baselineRate) baselineRate = b;
    if (s > subjectRate) subjectRate = s;
  }
}

}  // namespace zorv_bench

#endif

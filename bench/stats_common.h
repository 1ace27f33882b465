#ifndef ZORV_BENCH_STATS_COMMON_H
#define ZORV_BENCH_STATS_COMMON_H

// The median of a benchmark's rounds (the upper of the two middle ones for an even count).

#include <algorithm>
#include <vector>

namespace zorv_bench {

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace zorv_bench

#endif

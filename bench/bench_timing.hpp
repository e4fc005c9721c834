#pragma once
// Timing helpers of the benchmark programs: one run's wall time and the median of several.
#include <algorithm>
#include <chrono>
#include <vector>

namespace vistrel::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace vistrel::bench

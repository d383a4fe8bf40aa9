/*
 * Turns steady-clock durations into fractional milliseconds and reduces a list of samples to its
 * median.
 */
#pragma once
// Small figures shared by the benchmark programs.
#include <algorithm>
#include <chrono>
#include <vector>

namespace velmora::bench {

inline double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // An even count averages the two middle values: 1, 2, 4, 9 gives 3.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace velmora::bench

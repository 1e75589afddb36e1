// The table every whole-process figure program prints: one tab-separated row
// per figure (figure, floor, ours, ratio, target) for tools/bench.sh to
// gather, and the small helpers that make its cells.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline double seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// REQUIRES: `values` is not empty.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One cell: `value` through a printf pattern of one floating-point field.
inline std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

inline void row(const std::string& figure, const std::string& floor, const std::string& ours, const std::string& ratio,
                const std::string& target) {
  std::printf("%s\t%s\t%s\t%s\t%s\n", figure.c_str(), floor.c_str(), ours.c_str(), ratio.c_str(), target.c_str());
}

}  // namespace bench

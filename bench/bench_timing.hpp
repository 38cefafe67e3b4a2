// What the benchmarks time with: medians of repeated runs, and the figures
// `openssl speed` gives for reference in the same run.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace qmbench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds one call of `f` takes: the median of `runs` calls.
template <typename F>
double median_seconds(int runs, F&& f) {
  std::vector<double> s;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return median(std::move(s));
}

// Operations per second: the median of `rounds` rounds, each calling `step`
// (which answers how many operations it made) until `round_seconds` passed.
template <typename Step>
double median_rate(int rounds, double round_seconds, Step&& step) {
  std::vector<double> rates;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t n = 0;
    double elapsed = 0;
    do {
      n += step();
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < round_seconds);
    rates.push_back(static_cast<double>(n) / elapsed);
  }
  return median(std::move(rates));
}

// The lines `openssl speed -mr -seconds 1 <primitives>` prints, each split at
// ':' (its result lines start "+F2", "+F4", ...); none when it cannot run.
inline std::vector<std::vector<std::string>> openssl_speed_lines(const std::string& primitives) {
  std::vector<std::vector<std::string>> out;
  FILE* p = popen(("openssl speed -mr -seconds 1 " + primitives + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    const std::string s(line);
    std::vector<std::string> f;
    std::size_t pos = 0;
    while (true) {
      const std::size_t c = s.find(':', pos);
      f.push_back(s.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
      if (c == std::string::npos) break;
      pos = c + 1;
    }
    out.push_back(std::move(f));
  }
  pclose(p);
  return out;
}

}  // namespace qmbench

// What the benchmark programs share: stopping on the first failed step, and
// the clock and memory figures they report.
#pragma once

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace trovex::bench {

using Clock = std::chrono::steady_clock;

// Prints `message` after the program's name and exits: a benchmark whose
// step failed has no figure to give.
[[noreturn]] inline void die(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
  std::exit(1);
}

// The value of a step that must succeed.
template <class T>
T check(Result<T> result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A vector of `dimensions` values drawn from `rng`, of unit length: the
// same seed gives the same vectors.
inline std::vector<float> random_unit_vector(std::mt19937& rng, std::size_t dimensions) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dimensions);
  float sum = 0;
  for (float& x : v) {
    x = normal(rng);
    sum += x * x;
  }
  const float norm = std::sqrt(sum);
  for (float& x : v) x /= norm;
  return v;
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace trovex::bench

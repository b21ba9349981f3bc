#pragma once
// Unsigned counter and time arithmetic that stops at the type's bounds
// instead of wrapping.

#include <chrono>
#include <cstdint>
#include <limits>

namespace common {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The time `d` (not negative) after `at`, or the clock's last time point
// when that lies beyond it.
template <class Clock, class Duration>
constexpr std::chrono::time_point<Clock, Duration> saturating_add(std::chrono::time_point<Clock, Duration> at,
                                                                  Duration d) {
  using Point = std::chrono::time_point<Clock, Duration>;
  return d > Point::max() - at ? Point::max() : at + d;
}

}  // namespace common

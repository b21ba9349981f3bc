#pragma once
// Unsigned counter and clock arithmetic that stops at the type's bounds
// instead of wrapping.

#include <chrono>
#include <cstdint>
#include <limits>

namespace common {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// `at + d` for a duration that is not negative; the clock's last instant when
// the sum is past it.
template <class Clock, class Duration>
constexpr typename Clock::time_point saturating_add(std::chrono::time_point<Clock, Duration> at, Duration d) {
  if (d > Clock::time_point::max() - at) return Clock::time_point::max();
  return at + d;
}

}  // namespace common

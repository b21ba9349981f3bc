/*
 * Checks that saturating_add and saturating_sub clamp at the ends of the range instead of
 * wrapping, for unsigned 64-bit counters and for steady_clock time points.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "common/saturating.h"

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(Saturating, CountersStopAtTheirBounds) {
  struct Case {
    std::uint64_t a, b, sum, difference;
  };
  // Wrapped, kMax - 1 plus 2 would be 0, so that row must give kMax; likewise 3 - 5 must give 0.
  const Case cases[] = {
      {0, 0, 0, 0},
      {5, 3, 8, 2},
      {3, 5, 8, 0},
      {kMax - 1, 1, kMax, kMax - 2},
      {kMax - 1, 2, kMax, kMax - 3},
      {kMax, kMax, kMax, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(common::saturating_sub(c.a, c.b), c.difference) << c.a << " - " << c.b;
  }
}

TEST(Saturating, ClockSumsStopAtTheLastInstant) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point last = Clock::time_point::max();
  // Ten ticks of room are left: adding 10 lands exactly on the maximum, and 11 would pass it by
  // one.
  const Clock::time_point near = last - Clock::duration(10);
  EXPECT_EQ(common::saturating_add(near, Clock::duration(10)), last);
  EXPECT_EQ(common::saturating_add(near, Clock::duration(11)), last);
  EXPECT_EQ(common::saturating_add(near, Clock::duration::max()), last);
  EXPECT_EQ(common::saturating_add(near, Clock::duration(3)), near + Clock::duration(3));
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(common::saturating_add(now, Clock::duration::zero()), now);
}

}  // namespace

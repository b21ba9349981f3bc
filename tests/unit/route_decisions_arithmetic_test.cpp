// The probability arithmetic of decision answers: each rule as a table of
// lists and the verdict, with the rounding allowance at its edges.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "jsonio/reader.h"
#include "route_decisions/arithmetic.h"

namespace {

using route_decisions::RoundingBound;
using route_decisions::ScoreEnvelope;
using List = std::vector<double>;

// The range check has no tolerance: 1.0000001 is refused here, although a total may miss one by a
// small amount. Integers and doubles are both read, but a boolean or a numeric string is not a
// number.
TEST(DecisionProbability, ReadsOnlyNumbersWithinZeroAndOne) {
  struct Case {
    const char* json;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"0", 0.0},       {"1", 1.0},     {"0.0", 0.0},   {"-0.0", 0.0},  {"0.25", 0.25},
      {"1.0", 1.0},     {"true", {}},   {"\"1\"", {}},  {"null", {}},   {"-0.01", {}},
      {"1.0000001", {}}, {"2", {}},     {"-1", {}},     {"[0.5]", {}},  {"{}", {}},
      {"18446744073709551615", {}},
  };
  for (const Case& c : cases) {
    const auto parsed = jsonio::parse(c.json);
    ASSERT_TRUE(parsed.has_value()) << c.json;
    const auto p = route_decisions::probability(*parsed);
    // Presence is compared first and ends the test on a mismatch, so both optionals can be
    // dereferenced below.
    ASSERT_EQ(p.has_value(), c.value.has_value()) << c.json;
    if (p) {
      EXPECT_EQ(*p, *c.value) << c.json;
      // Negative zero compares equal to zero, so the value check above cannot see its sign. This
      // one proves that "-0.0" comes back as plain zero.
      EXPECT_FALSE(std::signbit(*p)) << c.json;
    } else {
      EXPECT_EQ(p.error().failure_class, errors::FailureClass::malformed_response);
      EXPECT_EQ(p.error().safe_message,
                "decision probability or confidence must be finite and between zero and one");
      EXPECT_FALSE(p.error().retryable_same_deployment);
      EXPECT_FALSE(p.error().failover_eligible);
    }
  }
  // A missing member reads as null.
  EXPECT_FALSE(route_decisions::probability(nullptr).has_value());
}

// Bounds are integers in units of 1/200, half of a hundredth, which keeps the edges of rounding
// exact. A value of n hundredths gives 2n - 1 to 2n + 1, held within 0 to 200: 0.33 gives 65 to
// 67, 0 gives 0 to 1, and 1 gives 199 to 200. One value with more than two decimals leaves the
// whole list without bounds.
TEST(DecisionProbability, RoundingBoundsOfTwoDecimalValues) {
  struct Case {
    List probabilities;
    std::optional<std::vector<RoundingBound>> bounds;
  };
  const Case cases[] = {
      {{0.0, 0.33, 1.0}, std::vector<RoundingBound>{{0, 1}, {65, 67}, {199, 200}}},
      {{0.07}, std::vector<RoundingBound>{{13, 15}}},  // 0.07 * 100 = 7.000000000000001
      {{0.5, 0.333}, std::nullopt},
      {{0.005}, std::nullopt},
      {{}, std::vector<RoundingBound>{}},  // empty, which is not nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route_decisions::rounding_bounds(c.probabilities), c.bounds)
        << ::testing::PrintToString(c.probabilities);
  }
}

// A list passes in one of two ways: its plain sum is one within the tolerance, or its values have
// two decimals and their bounds can enclose 200. The second way does not help 0.3333 three times,
// which misses by 0.0001 and has no bounds.
TEST(DecisionProbability, UnitTotalAllowsTwoDecimalRounding) {
  struct Case {
    List probabilities;
    bool passes;
  };
  const Case cases[] = {
      {{0.33, 0.33, 0.33}, true},            // misses by 0.01, bounds sum 195..201
      {{0.5, 0.49}, true},                   // upper bounds reach exactly 200
      {{0.5, 0.48}, false},                  // upper bounds reach only 198
      {{0.333, 0.333, 0.334}, true},         // on the sum
      {{0.3333, 0.3333, 0.3333}, false},     // misses by 1e-4, not two-decimal
      {{0.0000005, 0.9999995}, true},        // within the tolerance
      {{1.0, 0.01}, true},                   // lower bounds reach exactly 200
      {{1.0, 0.02}, false},                  // lower bounds 202
      {{1.0}, true},
      {{0.0}, false},
      {{}, false},                           // an empty list never sums to one
  };
  for (const Case& c : cases) {
    const auto r = route_decisions::unit_total(c.probabilities);
    EXPECT_EQ(r.has_value(), c.passes) << ::testing::PrintToString(c.probabilities);
    if (!r) {
      EXPECT_EQ(r.error().safe_message, "decision probabilities do not sum to one");
    }
  }
}

// The envelope is the lowest and highest expected score, in 200ths, that the unrounded
// probabilities could give. For the first row the lower bounds are 19, 39, 59, 39 and 39, a sum of
// 195, so 5 units remain and each level can take 2. Filling from level 0 gives 41 + 2 * 60 + 3 *
// 39 + 4 * 39 = 434; filling from level 4 gives 39 + 2 * 60 + 3 * 41 + 4 * 41 = 446.
TEST(DecisionProbability, ScoreEnvelopeSpendsTheSlackFromEachEnd) {
  struct Case {
    List levels;
    std::optional<ScoreEnvelope> envelope;
  };
  const Case cases[] = {
      {{0.1, 0.2, 0.3, 0.2, 0.2}, ScoreEnvelope{434, 446}},
      {{0.25, 0.25, 0.5}, ScoreEnvelope{248, 252}},
      {{0.2, 0.3, 0.5}, ScoreEnvelope{258, 262}},
      {{1.0}, ScoreEnvelope{0, 0}},
      {{}, std::nullopt},
      {{0.333, 0.667}, std::nullopt},  // not two-decimal
      {{0.5, 0.48}, std::nullopt},     // cannot reach one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route_decisions::score_envelope(c.levels), c.envelope)
        << ::testing::PrintToString(c.levels);
  }
}

TEST(DecisionProbability, ScoreMatchesWhenItsWrittenRoundingMeetsTheEnvelope) {
  const List five = {0.1, 0.2, 0.3, 0.2, 0.2};  // expected 2.2, envelope [2.17, 2.23]
  const List quarters = {0.25, 0.25, 0.5};      // expected 1.25, envelope [1.24, 1.26]
  const List three = {0.2, 0.3, 0.5};           // expected 1.3, envelope [1.29, 1.31]
  struct Case {
    // The rows point at the lists declared in this test, which must stay alive as long as the
    // table.
    const List* levels;
    double score;
    bool matches;
  };
  const List rough = {0.333, 0.667};
  const List halves = {0.5, 0.5};
  // Whole numbers get no rounding of half a unit: if 1.0 stood for 0.5 to 1.5 it would fit the
  // halves, yet it must fail. The scores of 1e300 need a plain refusal although they are far
  // beyond any integer type. 2.2000004 is off by 4e-7, inside the tolerance of 1e-6.
  const Case cases[] = {
      {&five, 2.2, true},       {&five, 2.17, true},      {&five, 2.23, true},
      {&five, 2.24, false},     {&five, 2.16, false},     {&five, 2.3, false},
      {&quarters, 1.3, true},   {&quarters, 1.26, true},  {&quarters, 1.27, false},
      {&quarters, 1.2345, false},  // four decimals
      {&quarters, 1.25, true},  {&three, 1.3, true},      {&three, 1.4, false},
      {&three, 1.31, true},     {&three, 1.32, false},
      {&rough, 0.667, true},    // exact within the tolerance, no envelope needed
      {&rough, 0.7, false},     // no envelope
      {&halves, 1.0, false},    {&halves, 0.0, false},    {&halves, 0.5, true},
      {&five, 1e300, false},    {&five, -1e300, false},   {&five, 2.2000004, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route_decisions::score_matches_distribution(*c.levels, c.score), c.matches)
        << ::testing::PrintToString(*c.levels) << " score " << c.score;
  }
}

// The chosen value may be lower as written, provided some unrounded values that sum to one put it
// at least level with the rest. In 200ths, 0.33 reaches up to 67 and 0.34 down to 67, so they can
// tie. 0.32 reaches just 65 and cannot. Without two-decimal values there is no such allowance, so
// 0.333 loses to 0.667.
TEST(DecisionProbability, ChoiceCanBeHighestWithinRounding) {
  struct Case {
    List probabilities;
    // This is a position in the list. One past the end gives false instead of reading out of
    // range.
    std::size_t chosen;
    bool highest;
  };
  const Case cases[] = {
      {{0.5, 0.5}, 0, true},          {{0.5, 0.5}, 1, true},
      {{0.33, 0.34, 0.33}, 0, true},  // t = 67 with the others at 67 and 65
      {{0.49, 0.51}, 0, false},       // the other's lower bound 101 exceeds 99
      {{0.32, 0.34, 0.34}, 0, false}, {{0.333, 0.667}, 0, false},
      {{0.6, 0.4}, 1, false},         {{0.6, 0.4}, 0, true},
      {{0.6, 0.4}, 2, false},         // no such position
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route_decisions::choice_can_be_highest(c.chosen, c.probabilities), c.highest)
        << ::testing::PrintToString(c.probabilities) << " chosen " << c.chosen;
  }
}

// The given text leads the message, followed by the figures behind the verdict. The envelope is
// shown as scores and not in 200ths: 434 and 446 become 2.17 and 2.23. Where the probabilities
// have more than two decimals it reads "none".
TEST(DecisionProbability, ScoreMismatchMessageShowsItsArithmetic) {
  auto f = route_decisions::score_mismatch("decision score does not match its probability distribution",
                                           List{0.1, 0.2, 0.3, 0.2, 0.2}, 2.3);
  EXPECT_EQ(f.failure_class, errors::FailureClass::malformed_response);
  EXPECT_EQ(f.safe_message,
            "decision score does not match its probability distribution (score=2.3, expected=2.2, "
            "probabilities=[0.1,0.2,0.3,0.2,0.2], rounding_envelope=[2.17,2.23], tolerance=0.000001)");
  f = route_decisions::score_mismatch("m", List{0.333, 0.667}, 2.0);
  EXPECT_EQ(f.safe_message,
            "m (score=2, expected=0.667, probabilities=[0.333,0.667], rounding_envelope=none, "
            "tolerance=0.000001)");
}

TEST(DecisionProbability, PlainNumbersNeverUseExponents) {
  const std::pair<double, const char*> cases[] = {
      {2.0, "2"},       {0.5, "0.5"},   {1e-6, "0.000001"}, {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"}, {1e21, "1000000000000000000000"},
      {0.0, "0"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(route_decisions::plain_number(d), text) << text;
}

}  // namespace

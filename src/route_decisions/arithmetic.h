#pragma once
// The arithmetic that judges a decision model's probabilities. Providers
// often round each probability to two decimals, so an honest answer need not
// add up to exactly one, nor its score to exactly the expected level: each
// test first tries the plain sum, then asks whether unrounded values within
// half a percent of every stated one could make the answer consistent.
// Every function is pure and linear in the list length.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/expected.h"
#include "errors/failure.h"

namespace route_decisions {

inline constexpr std::string_view kProbabilityMessage =
    "decision probability or confidence must be finite and between zero and one";
inline constexpr std::string_view kUnitTotalMessage = "decision probabilities do not sum to one";
inline constexpr double kTolerance = 1e-6;

// Where the unrounded value of a two-decimal probability lies, in units of
// 0.005 (200 stands for 1): 0 <= lo <= hi <= 200.
struct RoundingBound {
  int lo = 0;
  int hi = 0;

  bool operator==(const RoundingBound&) const = default;
};

// The smallest and largest expected level position, in 1/200 of a position,
// that unrounded probabilities within their bounds and summing to one give.
struct ScoreEnvelope {
  std::int64_t min = 0;
  std::int64_t max = 0;

  bool operator==(const ScoreEnvelope&) const = default;
};

// A JSON number with a finite double value; a null pointer (a missing
// member) is none.
std::optional<double> finite_number(const boost::json::value* value);

// A JSON number within [0, 1]; a null pointer (a missing member) reads as
// null and fails like any other non-number.
common::Expected<double, errors::Failure> probability(const boost::json::value* value);
inline common::Expected<double, errors::Failure> probability(const boost::json::value& value) {
  return probability(&value);
}

// One bound per probability, or none when some value is not a two-decimal
// number. Only probabilities have bounds: a value whose hundredfold rounds
// outside 0..100 gives none.
std::optional<std::vector<RoundingBound>> rounding_bounds(std::span<const double> probabilities);

// The unit-total rule: the sum is within the tolerance of one, or every value
// is a two-decimal number and their bounds can meet at exactly one. An empty
// list never sums to one.
bool sums_to_one(std::span<const double> probabilities);
// The same rule, failing with its own message.
common::Expected<common::Ok, errors::Failure> unit_total(std::span<const double> probabilities);

std::optional<ScoreEnvelope> score_envelope(std::span<const double> levels);

// Sum of position times probability, in position order.
double expected_position(std::span<const double> levels);

// The score equals the expected position within the tolerance, or, written
// with at most three decimals, it can be the rounding of a position inside
// the envelope.
bool score_matches_distribution(std::span<const double> levels, double score);

// Some unrounded values within the bounds, summing to one, make the chosen
// position at least as likely as every other.
bool choice_can_be_highest(std::size_t chosen, std::span<const double> probabilities);

// `message` followed by the score, the expected position, the probabilities,
// the envelope and the tolerance, for the logs of a rejected score.
errors::Failure score_mismatch(std::string_view message, std::span<const double> levels,
                               double score);

// Shortest decimal text that reads back as `d`, never with an exponent and
// without a decimal point on whole numbers ("2", "0.5", "0.000001").
std::string plain_number(double d);

}  // namespace route_decisions

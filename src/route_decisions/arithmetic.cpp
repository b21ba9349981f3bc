#include "route_decisions/arithmetic.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "route_decisions/failures.h"

namespace route_decisions {

namespace {

// Relative slack for deciding that a scaled double is a whole number.
constexpr double kIntegralSlack = 0x1p-51;

// Rounds `x` half away from zero; true when `x` is that whole number within
// the slack, which is how a value written with few decimals is recognised.
bool whole_after_scaling(double x, double& rounded) {
  rounded = std::round(x);
  return std::fabs(x - rounded) <= std::fabs(x) * kIntegralSlack;
}

}  // namespace

std::optional<double> finite_number(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  double d = 0;
  if (value->is_int64()) {
    d = static_cast<double>(value->get_int64());
  } else if (value->is_uint64()) {
    d = static_cast<double>(value->get_uint64());
  } else if (value->is_double()) {
    d = value->get_double();
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

common::Expected<double, errors::Failure> probability(const boost::json::value* value) {
  const std::optional<double> p = finite_number(value);
  if (!p || *p < 0 || *p > 1) return common::unexpected(malformed(std::string(kProbabilityMessage)));
  // Negative zero is zero.
  return *p == 0 ? 0.0 : *p;
}

std::optional<std::vector<RoundingBound>> rounding_bounds(std::span<const double> probabilities) {
  std::vector<RoundingBound> out;
  out.reserve(probabilities.size());
  for (double p : probabilities) {
    double r = 0;
    if (!whole_after_scaling(p * 100, r) || !(r >= 0 && r <= 100)) return std::nullopt;
    const int whole = static_cast<int>(r);
    out.push_back({std::max(0, 2 * whole - 1), std::min(200, 2 * whole + 1)});
  }
  return out;
}

bool sums_to_one(std::span<const double> probabilities) {
  if (probabilities.empty()) return false;
  double sum = -0.0;
  for (double p : probabilities) sum += p;
  if (std::fabs(sum - 1) <= kTolerance) return true;
  const auto bounds = rounding_bounds(probabilities);
  if (!bounds) return false;
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  for (const RoundingBound& b : *bounds) {
    lo += b.lo;
    hi += b.hi;
  }
  return lo <= 200 && hi >= 200;
}

common::Expected<common::Ok, errors::Failure> unit_total(std::span<const double> probabilities) {
  if (sums_to_one(probabilities)) return common::Ok{};
  return common::unexpected(malformed(std::string(kUnitTotalMessage)));
}

std::optional<ScoreEnvelope> score_envelope(std::span<const double> levels) {
  const auto bounds = rounding_bounds(levels);
  if (!bounds || bounds->empty()) return std::nullopt;
  std::int64_t lo_sum = 0;
  std::int64_t hi_sum = 0;
  std::int64_t base = 0;
  for (std::size_t i = 0; i < bounds->size(); ++i) {
    lo_sum += (*bounds)[i].lo;
    hi_sum += (*bounds)[i].hi;
    base += static_cast<std::int64_t>(i) * (*bounds)[i].lo;
  }
  if (lo_sum > 200 || hi_sum < 200) return std::nullopt;
  // The slack above the lower bounds goes to the lowest positions for the
  // minimum and to the highest for the maximum.
  ScoreEnvelope out{base, base};
  std::int64_t left = 200 - lo_sum;
  for (std::size_t i = 0; i < bounds->size() && left > 0; ++i) {
    const std::int64_t t = std::min<std::int64_t>((*bounds)[i].hi - (*bounds)[i].lo, left);
    left -= t;
    out.min += static_cast<std::int64_t>(i) * t;
  }
  left = 200 - lo_sum;
  for (std::size_t i = bounds->size(); i-- > 0 && left > 0;) {
    const std::int64_t t = std::min<std::int64_t>((*bounds)[i].hi - (*bounds)[i].lo, left);
    left -= t;
    out.max += static_cast<std::int64_t>(i) * t;
  }
  return out;
}

double expected_position(std::span<const double> levels) {
  double sum = -0.0;
  for (std::size_t i = 0; i < levels.size(); ++i) sum += static_cast<double>(i) * levels[i];
  return sum;
}

bool score_matches_distribution(std::span<const double> levels, double score) {
  if (std::fabs(score - expected_position(levels)) <= kTolerance) return true;
  const auto envelope = score_envelope(levels);
  if (!envelope) return false;
  // The decimals the score was written with: one, two or three.
  std::int64_t scale = 0;
  double rounded = 0;
  for (std::int64_t m : {10, 100, 1000}) {
    if (whole_after_scaling(score * static_cast<double>(m), rounded)) {
      scale = m;
      break;
    }
  }
  if (scale == 0) return false;
  // A score this far out lies beyond any envelope (positions times 200 stay
  // far below 2^62); the bound also keeps the integer arithmetic exact.
  if (!(std::fabs(rounded) < 0x1p62)) return false;
  const __int128 written = static_cast<__int128>(static_cast<std::int64_t>(rounded));
  return 200 * written + 100 >= static_cast<__int128>(envelope->min) * scale &&
         200 * written - 100 <= static_cast<__int128>(envelope->max) * scale;
}

bool choice_can_be_highest(std::size_t chosen, std::span<const double> probabilities) {
  if (chosen >= probabilities.size()) return false;
  const double pc = probabilities[chosen];
  if (std::all_of(probabilities.begin(), probabilities.end(), [pc](double p) { return pc >= p; })) {
    return true;
  }
  const auto bounds = rounding_bounds(probabilities);
  if (!bounds) return false;
  // A bound is at most two units wide, so at most three candidates for the
  // chosen category's unrounded value.
  for (int t = (*bounds)[chosen].lo; t <= (*bounds)[chosen].hi; ++t) {
    bool fits = true;
    std::int64_t lo_others = 0;
    std::int64_t hi_others = 0;
    for (std::size_t k = 0; k < bounds->size() && fits; ++k) {
      if (k == chosen) continue;
      fits = (*bounds)[k].lo <= t;
      lo_others += (*bounds)[k].lo;
      hi_others += std::min((*bounds)[k].hi, t);
    }
    if (fits && t + lo_others <= 200 && 200 <= t + hi_others) return true;
  }
  return false;
}

std::string plain_number(double d) {
  // The longest fixed form of a double: 309 integer digits, or 324 places
  // after the point for the smallest subnormal.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

errors::Failure score_mismatch(std::string_view message, std::span<const double> levels,
                               double score) {
  std::string text(message);
  text += " (score=";
  text += plain_number(score);
  text += ", expected=";
  text += plain_number(expected_position(levels));
  text += ", probabilities=[";
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i > 0) text += ',';
    text += plain_number(levels[i]);
  }
  text += "], rounding_envelope=";
  if (const auto envelope = score_envelope(levels)) {
    text += '[';
    text += plain_number(static_cast<double>(envelope->min) / 200);
    text += ',';
    text += plain_number(static_cast<double>(envelope->max) / 200);
    text += ']';
  } else {
    text += "none";
  }
  text += ", tolerance=";
  text += plain_number(kTolerance);
  text += ')';
  return malformed(std::move(text));
}

}  // namespace route_decisions

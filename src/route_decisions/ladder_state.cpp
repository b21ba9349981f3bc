/*
 * Holds the attempt counts and the last failure behind each request for another attempt. For one
 * attempt the order is admits, start and, if it failed and another may follow, remember;
 * start_argument writes out what those calls left. The free functions make the deadline failure,
 * clear flags on a failure and turn seconds into a clock duration.
 */
#include "route_decisions/ladder_state.h"

#include <algorithm>
#include <cmath>

#include <boost/json/object.hpp>

#include "encode/compact_json.h"
#include "waterfall/start_exchange.h"

namespace route_decisions {

using boost::json::value;

errors::Failure deadline_failure() {
  return errors::Failure::make(errors::FailureClass::timeout, std::string(kDeadlineMessage));
}

LadderState::LadderState(const DecisionsAdmission& admission)
    : total_cap_(std::max<std::uint32_t>(admission.maximum_total_attempts, 1)),
      same_rung_cap_(std::max<std::uint32_t>(admission.maximum_same_deployment_attempts, 1)),
      tries_(admission.route.size(), 0) {}

bool LadderState::admits(std::uint64_t depth) const {
  // The depth test comes first because it guards the index into tries_.
  return depth < tries_.size() && attempts_ < total_cap_ && tries_[depth] < same_rung_cap_;
}

bool LadderState::start(std::size_t depth) {
  // An empty previous depth equals no depth, so the first attempt is not a retry.
  const bool retry = previous_depth_ == depth;
  ++attempts_;
  ++tries_[depth];
  return retry;
}

void LadderState::remember(std::size_t depth, errors::Failure failure) {
  previous_depth_ = depth;
  last_failure_ = std::move(failure);
}

std::string LadderState::start_argument(std::string_view request_id, std::string_view raw_key) const {
  boost::json::object o;
  o["request_id"] = request_id;
  o["raw_key"] = raw_key;
  // Counts attempts already started, so it is 0 until start has been called.
  o["attempt_ordinal"] = attempts_;
  o["current_depth"] = previous_depth_ ? value(static_cast<std::uint64_t>(*previous_depth_)) : value(nullptr);
  o["failure"] = last_failure_ ? value(waterfall::start_failure_json(*last_failure_, waterfall::FailureKeys::decision)) : value(nullptr);
  return encode::compact_json(o);
}

void apply_flag_rule(errors::Failure& failure, bool rung_tries_exhausted) {
  if (!failure.decision_provider_rejected) {
    failure.retryable_same_deployment = false;
    failure.failover_eligible = false;
  } else if (rung_tries_exhausted) {
    failure.retryable_same_deployment = false;
  }
}

std::optional<std::chrono::steady_clock::duration> attempt_timeout(double seconds) {
  using Duration = std::chrono::steady_clock::duration;
  // Has to precede the clamp: std::max would pass a NaN through.
  if (!std::isfinite(seconds) || seconds >= 18446744073709551616.0) return std::nullopt;
  const double clamped = std::max(seconds, 0.001);
  // Half the clock's range keeps the conversion clear of its rounding edge;
  // anything that long is no limit at all beside the request deadline.
  const std::chrono::duration<double> longest = Duration::max();
  // With 64-bit nanosecond ticks the longest duration is about 9.2e9 s, so values from about 4.6e9
  // s saturate.
  if (clamped >= longest.count() / 2) return Duration::max();
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(clamped));
}

}  // namespace route_decisions

#include "route_decisions/rules.h"

#include <algorithm>
#include <cmath>

namespace route_decisions {

errors::Failure deadline_failure() {
  return errors::Failure::make(errors::FailureClass::timeout, std::string(kDeadlineMessage));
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
  if (!std::isfinite(seconds) || seconds >= 18446744073709551616.0) return std::nullopt;
  const double clamped = std::max(seconds, 0.001);
  // Half the clock's range keeps the conversion clear of its rounding edge;
  // anything that long is no limit at all beside the request deadline.
  const std::chrono::duration<double> longest = Duration::max();
  if (clamped >= longest.count() / 2) return Duration::max();
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(clamped));
}

}  // namespace route_decisions

/*
 * Holds a request's attempt limits and backoff to the ranges the walk serves, naming the first
 * member outside them, and tells from the counts so far whether one more attempt fits.
 */
#include "waterfall/retry_policy.h"

#include <algorithm>
#include <cmath>

namespace waterfall {

std::string_view retry_policy_fault(const AttemptLimits& limits,
                                    const std::optional<request_policy::Backoff>& backoff) {
  if (limits.maximum_total_attempts < 1 || limits.maximum_total_attempts > kAttemptCeiling) {
    return "maximum_total_attempts";
  }
  if (limits.maximum_same_deployment_attempts < 1 || limits.maximum_same_deployment_attempts > 4) {
    return "maximum_same_deployment_attempts";
  }
  if (limits.physical_route_cap &&
      (*limits.physical_route_cap < 1 || *limits.physical_route_cap > kPhysicalCeiling)) {
    return "physical_route_cap";
  }
  if (backoff && backoff->type == request_policy::Backoff::Type::exponential) {
    if (backoff->base_delay_ms < 1 || backoff->base_delay_ms > 10000) return "backoff.base_delay_ms";
    if (backoff->max_delay_ms < backoff->base_delay_ms || backoff->max_delay_ms > 60000) {
      return "backoff.max_delay_ms";
    }
    // The finite check is needed because a NaN compares false with both bounds and would pass
    // them.
    if (!std::isfinite(backoff->multiplier) || backoff->multiplier < 1.0 || backoff->multiplier > 4.0) {
      return "backoff.multiplier";
    }
  }
  return {};
}

bool within_attempt_caps(const AttemptLimits& limits, std::uint32_t attempts, std::uint32_t physical_on_rung) {
  // The counts are of attempts already reserved: with a total of 3, a count of 2 passes and 3 is
  // refused. The ceilings apply here again, whatever the limits say.
  if (attempts >= std::min(limits.maximum_total_attempts, kAttemptCeiling)) return false;
  if (limits.physical_route_cap && physical_on_rung >= std::min(*limits.physical_route_cap, kPhysicalCeiling)) {
    return false;
  }
  return true;
}

}  // namespace waterfall

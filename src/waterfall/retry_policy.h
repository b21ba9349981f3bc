#pragma once
// The admission's attempt limits as the walk accepts them, and the caps each
// reservation must stay within.

#include <cstdint>
#include <optional>
#include <string_view>

#include "request_policy/backoff.h"

namespace waterfall {

inline constexpr std::uint32_t kAttemptCeiling = 8;
inline constexpr std::uint32_t kPhysicalCeiling = 4;

struct AttemptLimits {
  std::optional<std::uint32_t> physical_route_cap;
  std::uint32_t maximum_total_attempts = 0;
  std::uint32_t maximum_same_deployment_attempts = 0;
};

// The admission member holding a limit outside what the walk serves (as
// `backoff.multiplier`); empty when every limit is served.
std::string_view retry_policy_fault(const AttemptLimits& limits,
                                    const std::optional<request_policy::Backoff>& backoff);
inline bool retry_policy_valid(const AttemptLimits& limits, const std::optional<request_policy::Backoff>& backoff) {
  return retry_policy_fault(limits, backoff).empty();
}

// Whether one more attempt may be reserved, given the attempts reserved so
// far and those on the chosen rung.
bool within_attempt_caps(const AttemptLimits& limits, std::uint32_t attempts, std::uint32_t physical_on_rung);

}  // namespace waterfall

/*
 * Recovers a request's start from its deadline and adds the pre-first-byte budget, never returning
 * a point past that deadline.
 */
#include "server/app_state.h"

namespace server {

std::optional<Clock::time_point> pre_first_byte_deadline(const AppState& state,
                                                        Clock::time_point deadline) {
  if (!state.pre_first_byte_budget) return std::nullopt;
  // start = deadline - request_timeout, unless that leaves the clock's range.
  auto since_epoch = deadline.time_since_epoch();
  auto timeout = state.request_timeout;
  if (timeout > Duration::zero() && since_epoch < Duration::min() + timeout) return std::nullopt;
  if (timeout < Duration::zero() && since_epoch > Duration::max() + timeout) return std::nullopt;
  Clock::time_point start = deadline - timeout;
  auto budget = *state.pre_first_byte_budget;
  if (start.time_since_epoch() > Duration::max() - budget) return deadline;
  // With a 120 s timeout and a 90 s budget, a deadline at 1000 s gives start 880 s and candidate
  // 970 s.
  Clock::time_point candidate = start + budget;
  return candidate < deadline ? candidate : deadline;
}

}  // namespace server

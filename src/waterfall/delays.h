#pragma once
// The waits of the walk after a failed attempt: a throttle redial on the same
// rung, and the admission's back-off before the next reservation. Both must
// leave the next attempt its whole first-byte budget before the request
// deadline.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "deployment_wire/deployment_wire.h"
#include "errors/failure.h"
#include "request_policy/backoff.h"
#include "throttle_backoff/throttle_redial.h"

namespace waterfall::delays {

using Duration = std::chrono::nanoseconds;
// (text, number) -> [0, 1); `throttle_backoff::jitter_unit` in service.
using Jitter = std::function<double(std::string_view, std::uint32_t)>;

// Seconds as a duration: negative and not-a-number give zero, and the value
// is capped far beyond any real wait so that clock sums cannot overflow.
Duration seconds(double s);

// A wait to the first byte (or token) in seconds: `base` plus `per_million`
// for each million of the input-token estimate (a negative estimate adds
// nothing); at least 0.001, also when the sum is not a number.
double budget_seconds(double base, double per_million, double input_token_estimate);

// The time a next attempt on `rung` may take to its first byte, in seconds:
// the rung's base and rate, else the server's.
double first_byte_budget(const deployment_wire::DeploymentWire& rung, Duration server_first_byte_timeout,
                         double server_per_million, double input_token_estimate);

// What the walk knows when it computes either wait.
struct Inputs {
  std::string_view request_id;
  const deployment_wire::DeploymentWire* rung = nullptr;  // admitted rung of the failed attempt
  const errors::Failure* failure = nullptr;
  const std::optional<request_policy::Backoff>* backoff = nullptr;
  const std::optional<throttle_backoff::ThrottleRedial>* throttle_redial = nullptr;
  double budget_seconds = 0.001;  // first_byte_budget
  Duration remaining{0};          // request deadline minus now, at least zero
  std::uint32_t attempt_count = 0;
  std::uint32_t redials = 0;                  // made on this depth
  std::uint32_t same_deployment_attempts = 0;  // on this depth, the failed one included
  std::uint32_t maximum_same_deployment_attempts = 0;
  Jitter jitter;
};

// None: no redial.
std::optional<Duration> throttle_redial_delay(const Inputs& in);

struct Backoff {
  enum class Kind : std::uint8_t { not_computed, unavailable, wait };
  Kind kind = Kind::not_computed;
  Duration wait{0};
  bool operator==(const Backoff&) const = default;
};

// `unavailable` means the failure may no longer be retried on the same rung.
Backoff backoff_delay(const Inputs& in);

// A throttled failure answers with the longest wait any throttled attempt of
// the request asked for.
void fold_throttled_retry_after(errors::Failure& failure, std::optional<std::uint32_t> largest);

}  // namespace waterfall::delays

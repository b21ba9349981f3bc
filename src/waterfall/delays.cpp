/*
 * Computes how long to wait before a rung is tried again, from the values in `Inputs` alone,
 * without reading a clock. `throttle_redial_delay` and `backoff_delay` share `backoff_wait` when a
 * back-off policy is set; without one, only the redial has a formula of its own. A wait that would
 * eat into the next attempt's first-byte budget is refused, not shortened.
 */
#include "waterfall/delays.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace waterfall::delays {

namespace {

// About 31 years: past every deadline a request can have.
constexpr double kLongestSeconds = 1e9;

// `std::clamp` alone would pass a not-a-number value through.
double unit(double u) { return std::isnan(u) ? 0.0 : std::clamp(u, 0.0, 1.0); }

double in_seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// The back-off wait for the n-th retry, with the fit test; none when no
// delay is available.
std::optional<Duration> backoff_wait(const request_policy::Backoff& policy, std::uint32_t n, double u,
                                     std::optional<std::uint32_t> retry_after, double budget,
                                     Duration remaining) {
  const std::uint64_t r = retry_after.value_or(0);
  double wait = 0.0;
  if (policy.type == request_policy::Backoff::Type::none) {
    // This policy waits zero seconds, which cannot honour a wait the provider asked for.
    if (r > 0) return std::nullopt;
  } else {
    // Whole seconds: a maximum of 2500 ms accepts a requested 2 s and refuses 3 s.
    if (r > policy.max_delay_ms / 1000) return std::nullopt;
    double grown = static_cast<double>(policy.base_delay_ms) * std::pow(policy.multiplier, n);
    double capped = std::min(grown, static_cast<double>(policy.max_delay_ms));
    // Jitter takes half to all of the capped delay. Base 500 ms, multiplier 2 and n = 3 give 4000
    // ms, capped at a maximum of 3000; u = 0.5 makes that 2.25 s, and a requested 3 s raises it to
    // 3 s.
    wait = capped / 1000.0 * (0.5 + 0.5 * unit(u));
    wait = std::max(wait, static_cast<double>(r));
  }
  const double rest = in_seconds(remaining);
  if (rest < budget) return std::nullopt;
  // Strict: with 10 s left and a budget of 8 s, a wait of 2 s is refused. The negated form also
  // refuses a wait that is not a number.
  if (!(wait < rest - budget)) return std::nullopt;
  return seconds(wait);
}

}  // namespace

Duration seconds(double s) {
  if (!(s > 0.0)) return Duration(0);
  // The cap equals 1e18 ns, which fits a signed 64-bit count; infinity is capped as well.
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::min(s, kLongestSeconds)));
}

double budget_seconds(double base, double per_million, double input_token_estimate) {
  double tokens = input_token_estimate > 0.0 ? input_token_estimate : 0.0;
  // Base 5 with 20 per million and 50,000 tokens gives 5 + 0.05 * 20 = 6 seconds.
  double budget = base + tokens / 1'000'000.0 * per_million;
  return budget >= 0.001 ? budget : 0.001;  // also when the sum is not a number
}

double first_byte_budget(const deployment_wire::DeploymentWire& rung, Duration server_first_byte_timeout,
                         double server_per_million, double input_token_estimate) {
  return budget_seconds(rung.time_to_first_byte_base_seconds.value_or(in_seconds(server_first_byte_timeout)),
                        rung.time_to_first_byte_seconds_per_million_input_tokens.value_or(server_per_million),
                        input_token_estimate);
}

std::optional<Duration> throttle_redial_delay(const Inputs& in) {
  const deployment_wire::DeploymentWire& rung = *in.rung;
  const errors::Failure& failure = *in.failure;
  const std::optional<throttle_backoff::ThrottleRedial>& policy =
      rung.throttle_redial ? rung.throttle_redial : *in.throttle_redial;
  if (!policy) return std::nullopt;
  if (rung.throttle_redial_budget == 0 || failure.failure_class != errors::FailureClass::throttled) {
    return std::nullopt;
  }
  const std::uint32_t n = in.redials;
  // The smaller limit wins: a rung budget of 3 and `max_attempts` of 2 allow two redials per
  // depth.
  if (n >= std::min(rung.throttle_redial_budget, policy->max_attempts)) return std::nullopt;

  // A back-off policy replaces the redial policy's delays; the latter then only limits the number
  // of redials.
  if (*in.backoff) {
    return backoff_wait(**in.backoff, n, in.jitter(in.request_id, n), failure.retry_after_seconds,
                        in.budget_seconds, in.remaining);
  }

  // Doubles per redial. The bound on n keeps the shift defined, and the division below tests for
  // overflow before multiplying, leaving the maximum delay if the product would wrap.
  const std::uint64_t factor = n >= 32 ? 0xFFFFFFFFull : (std::uint64_t{1} << n);
  std::uint64_t d_ms = policy->max_delay_ms;
  if (policy->base_delay_ms <= std::numeric_limits<std::uint64_t>::max() / factor) {
    d_ms = std::min(policy->base_delay_ms * factor, policy->max_delay_ms);
  }
  const Duration d = std::chrono::milliseconds(std::min<std::uint64_t>(d_ms, 1'000'000'000'000ull));
  const double u = unit(in.jitter(in.request_id, in.attempt_count));
  // Half the delay is fixed and half jittered: base 200 ms at n = 3 gives 1600, capped at a
  // maximum of 1000, and u = 0.5 yields 750 ms.
  Duration wait = d / 2 + seconds(in_seconds(d / 2) * u);
  if (failure.retry_after_seconds) {
    if (*failure.retry_after_seconds > policy->max_delay_ms / 1000) return std::nullopt;
    wait = std::max<Duration>(wait, std::chrono::seconds(*failure.retry_after_seconds));
  }
  const double w = in_seconds(wait);
  // Unlike in `backoff_wait`, an exact fit passes: a 2 s wait with a 5 s budget needs 7 s left.
  // The wait may also not exceed the budget itself.
  if (w > in.budget_seconds || in.budget_seconds + w > in_seconds(in.remaining)) return std::nullopt;
  return wait;
}

Backoff backoff_delay(const Inputs& in) {
  const errors::Failure& failure = *in.failure;
  if (!*in.backoff) return {};
  if (!failure.retryable_same_deployment ||
      in.same_deployment_attempts >= in.maximum_same_deployment_attempts) {
    return {};
  }
  // The count includes the failed attempt, so the first retry uses exponent 0. The zero case keeps
  // the unsigned subtraction from wrapping.
  const std::uint32_t n = in.same_deployment_attempts == 0 ? 0 : in.same_deployment_attempts - 1;
  std::optional<Duration> wait = backoff_wait(**in.backoff, n, in.jitter(in.request_id, n),
                                              failure.retry_after_seconds, in.budget_seconds, in.remaining);
  // Differs from `not_computed`: here a retry was allowed, but no wait fits.
  if (!wait) return {Backoff::Kind::unavailable, Duration(0)};
  return {Backoff::Kind::wait, *wait};
}

void fold_throttled_retry_after(errors::Failure& failure, std::optional<std::uint32_t> largest) {
  if (failure.failure_class != errors::FailureClass::throttled || !largest) return;
  // Only raises the value, so a longer wait already in the failure stays.
  failure.retry_after_seconds = std::max(failure.retry_after_seconds.value_or(0), *largest);
}

}  // namespace waterfall::delays

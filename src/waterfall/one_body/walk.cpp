/*
 * Runs attempts one at a time until one succeeds or no successor is possible. Each round reserves
 * a rung through the guard, counts it in the tally, runs it, and settles a failure before the next
 * reservation. The tally carries the failed depth and failure into the next round's argument. On
 * success the guard is left unsettled for the caller.
 */
#include "waterfall/one_body/walk.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "diag/diag.h"
#include "metrics/metrics.h"
#include "settlement/guard/guard.h"
#include "stream_errors/classify.h"
#include "waterfall/one_body/tally.h"
#include "waterfall/start_exchange.h"
#include "waterfall/successor.h"
#include "waterfall/walk/exchange.h"

namespace waterfall::one_body {

Clock::duration attempt_timeout(double seconds) {
  constexpr double kMinimum = 0.001;
  // About 292 years in nanoseconds: beyond it a duration would overflow.
  constexpr double kMaximum = 9.0e9;
  // The negated test is true for NaN, which "seconds < kMinimum" would let through. So 0.0004
  // becomes 1 ms, and 1e12 is cut to 9.0e9 seconds, or 9.0e18 ns, just under the signed 64-bit
  // maximum of about 9.22e18.
  if (!(seconds >= kMinimum)) seconds = kMinimum;  // also NaN
  seconds = std::min(seconds, kMaximum);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

Clock::duration wait_limit(Clock::duration timeout, Clock::time_point deadline, Clock::time_point now) {
  // Tested first so that the result is never negative. A timeout of 30 s with 12 s left gives 12
  // s.
  if (deadline <= now) return Clock::duration::zero();
  return std::min(timeout, deadline - now);
}

boost::asio::awaitable<common::Expected<std::size_t, errors::PublicError>> walk(const Ladder& ladder,
                                                                                 settlement::AttemptGuard& guard,
                                                                                 Attempts& attempts) {
  const std::vector<deployment_wire::DeploymentWire>& route = *ladder.route;
  const Rules& rules = ladder.rules;
  Tally tally(ladder.maximum_total_attempts, ladder.maximum_same_deployment_attempts, route.size());

  for (;;) {
    StartCall call;
    call.deadline = ladder.deadline;
    call.argument = start_argument(tally.start_argument(ladder.request_id, ladder.raw_key, rules.failure_keys));
    call.route_size = route.size();
    // Borrowed from the tally, which changes it only at the end of the round, after this call is
    // done with.
    call.last_failure = tally.last_failure() ? &*tally.last_failure() : nullptr;
    call.contract_message = rules.contract_message;
    std::variant<Reserved, errors::PublicError> reserved = co_await reserve(call, guard);
    if (auto* error = std::get_if<errors::PublicError>(&reserved)) co_return common::unexpected(std::move(*error));
    const std::size_t d = std::get<Reserved>(reserved).depth;
    // Must come before start, which counts the attempt and indexes the tries by this depth
    // unchecked.
    if (rules.caps_bound_start && !tally.admits(d)) {
      diag::wire_contract_failed("attempt", kStartedPastACap);
      errors::PublicError refused = co_await refuse_reserved(guard, rules.contract_message);
      co_return common::unexpected(std::move(refused));
    }
    if (tally.start(d)) metrics::METRICS.open_retries.fetch_add(1, std::memory_order_relaxed);

    const deployment_wire::DeploymentWire& rung = route[d];
    std::optional<errors::Failure> failed = co_await attempts.run(guard, rung, d);
    if (!failed) co_return d;

    errors::Failure f = std::move(*failed);
    // Rewritten before the steps below, so the flag rule, the settlement and the successor rule
    // all see the customer-credential form.
    if (rung.billing_customer_managed) f = stream_errors::customer_credential_failure(std::move(f), rung.provider);
    // The tries already include the attempt that just failed: with a cap of 2, the second failure
    // passes 2 >= 2, true.
    if (rules.flag_rule != nullptr) rules.flag_rule(f, tally.tries(d) >= tally.same_rung_cap());
    // Two forms are kept: the boundary one is settled and turned into the client's error, while f
    // feeds the successor rule and the next start.
    errors::Failure boundary = errors::Failure::boundary(f);
    const bool another = successor::successor_possible(tally.total_cap(), tally.same_rung_cap(), route,
                                                       ladder.deadline, tally.attempts(), tally.tries(d), d, f,
                                                       false);
    // The last argument tells the settlement whether the walk ends here. If it is not delivered,
    // the walk stops with an internal error, even where another attempt was possible.
    const bool delivered = co_await guard.settle("failed", {}, std::nullopt, boundary, !another);
    if (!delivered) co_return common::unexpected(errors::PublicError::internal_error());
    if (!another) co_return common::unexpected(public_error_of(boundary));
    tally.remember(d, std::move(f));
  }
}

}  // namespace waterfall::one_body

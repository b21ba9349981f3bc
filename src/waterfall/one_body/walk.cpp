#include "waterfall/one_body/walk.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <boost/json/object.hpp>

#include "encode/compact_json.h"
#include "metrics/metrics.h"
#include "settlement/guard/guard.h"
#include "stream_errors/classify.h"
#include "waterfall/start_exchange.h"
#include "waterfall/successor.h"
#include "waterfall/walk/exchange.h"

namespace waterfall::one_body {

namespace {

using boost::json::value;

}  // namespace

std::string start_argument(std::string_view request_id, std::string_view raw_key, std::uint32_t attempt_ordinal,
                           std::optional<std::size_t> current_depth, const errors::Failure* failure) {
  boost::json::object o;
  o["request_id"] = request_id;
  o["raw_key"] = raw_key;
  o["attempt_ordinal"] = attempt_ordinal;
  o["current_depth"] = current_depth ? value(static_cast<std::uint64_t>(*current_depth)) : value(nullptr);
  o["failure"] = failure != nullptr ? value(start_failure_json(*failure, FailureKeys::one_body)) : value(nullptr);
  return encode::compact_json(o);
}

Clock::duration attempt_timeout(double seconds) {
  constexpr double kMinimum = 0.001;
  // About 292 years in nanoseconds: beyond it a duration would overflow.
  constexpr double kMaximum = 9.0e9;
  if (!(seconds >= kMinimum)) seconds = kMinimum;  // also NaN
  seconds = std::min(seconds, kMaximum);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

Clock::duration wait_limit(Clock::duration timeout, Clock::time_point deadline, Clock::time_point now) {
  if (deadline <= now) return Clock::duration::zero();
  return std::min(timeout, deadline - now);
}

boost::asio::awaitable<common::Expected<std::size_t, errors::PublicError>> walk(const Ladder& ladder,
                                                                                 settlement::AttemptGuard& guard,
                                                                                 Attempts& attempts) {
  const std::vector<wire::DeploymentWire>& route = *ladder.route;
  const std::uint32_t total_cap = std::max<std::uint32_t>(ladder.maximum_total_attempts, 1);
  const std::uint32_t same_cap = std::max<std::uint32_t>(ladder.maximum_same_deployment_attempts, 1);
  std::vector<std::uint32_t> tries(route.size(), 0);
  std::uint32_t started = 0;
  std::optional<std::size_t> previous_depth;
  std::optional<errors::Failure> last_failure;

  for (;;) {
    StartCall call;
    call.bridge = ladder.bridge;
    call.argument = start_argument(ladder.request_id, ladder.raw_key, started, previous_depth,
                                   last_failure ? &*last_failure : nullptr);
    call.route_size = route.size();
    call.last_failure = last_failure ? &*last_failure : nullptr;
    std::variant<Reserved, errors::PublicError> reserved = co_await reserve(call, guard);
    if (auto* error = std::get_if<errors::PublicError>(&reserved)) co_return common::unexpected(std::move(*error));
    Reserved& r = std::get<Reserved>(reserved);
    const std::size_t d = r.depth;
    if (previous_depth == d) metrics::METRICS.open_retries.fetch_add(1, std::memory_order_relaxed);
    guard.rebind(std::move(r.attempt_id));
    ++started;
    ++tries[d];

    const wire::DeploymentWire& rung = route[d];
    std::optional<errors::Failure> failed = co_await attempts.run(guard, rung, d);
    if (!failed) co_return d;

    errors::Failure f = std::move(*failed);
    if (rung.billing_customer_managed) f = stream_errors::customer_credential_failure(std::move(f), rung.provider);
    errors::Failure boundary = errors::Failure::boundary(f);
    const bool another = successor::successor_possible(total_cap, same_cap, route, ladder.deadline, started,
                                                       tries[d], d, f, false);
    const bool delivered = co_await guard.settle("failed", {}, std::nullopt, boundary, !another);
    if (!delivered) co_return common::unexpected(errors::PublicError::internal_error());
    if (!another) co_return common::unexpected(public_error_of(boundary));
    last_failure = std::move(f);
    previous_depth = d;
  }
}

}  // namespace waterfall::one_body

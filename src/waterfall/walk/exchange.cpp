#include "waterfall/walk/exchange.h"

#include <utility>

#include "bridge/bridge.h"
#include "diag/diag.h"
#include "relay/collect.h"
#include "settlement/guard/guard.h"
#include "waterfall/delays.h"
#include "waterfall/fallback_rules.h"

namespace waterfall {

namespace {

errors::Failure internal(std::string_view message) {
  return errors::Failure::make(errors::FailureClass::internal, std::string(message));
}

bool failover_only_allowed(const deployment_wire::DeploymentWire& rung, std::size_t depth, const ExchangeState& state) {
  if (!rung.failover_only_on) return true;
  if (!state.previous_depth) return false;
  if (*state.previous_depth == depth) return true;
  const std::optional<errors::Failure>& previous = *state.previous_failure;
  return previous && fallback_rules::rung_eligibility(rung, previous->refusal_reason, previous->failure_class) ==
                         fallback_rules::Eligibility::named;
}

}  // namespace

errors::PublicError public_error_of(const errors::Failure& failure) {
  return relay::collection_public_error(errors::Failure::boundary(failure));
}

boost::asio::awaitable<errors::PublicError> refuse_reserved(settlement::AttemptGuard& guard, std::string attempt_id,
                                                            std::string_view message) {
  guard.rebind(std::move(attempt_id));
  co_await guard.settle("failed", {}, std::nullopt, internal(message), true);
  co_return errors::PublicError::internal_error();
}

boost::asio::awaitable<std::variant<Reserved, errors::PublicError>> reserve(const StartCall& call,
                                                                            settlement::AttemptGuard& guard) {
  // Awaited to the end, past the request deadline too: an attempt the
  // control plane starts is always bound, and so always settled.
  bridge::CallResult called = co_await call.bridge->call("start_attempt", call.argument);
  if (!called) {
    guard.disarm_finalized();
    co_return called.error();
  }
  jsonio::Result<StartResponse> reply = parse_start_response(*called);
  if (!reply || (!reply->exhausted && (!reply->attempt_id || !reply->route_depth))) {
    if (reply) diag::wire_contract_failed("attempt", kStartedWithoutAttempt,
                                          reply->attempt_id ? "route_depth" : "attempt_id");
    else diag::wire_contract_failed("attempt", reply.error());
    co_await guard.abandon(internal(call.contract_message));
    co_return errors::PublicError::internal_error();
  }
  if (reply->exhausted) {
    guard.disarm_finalized();
    errors::Failure chosen = reply->failure          ? std::move(*reply->failure)
                             : call.last_failure != nullptr ? *call.last_failure
                                                            : exhausted_default_failure();
    delays::fold_throttled_retry_after(chosen, call.largest_throttled_retry_after);
    errors::PublicError error = public_error_of(chosen);
    error.known_unbilled = reply->known_unbilled;
    co_return error;
  }
  if (*reply->route_depth >= call.route_size) {
    diag::wire_contract_failed("attempt", kDepthOutsideRoute, "route_depth");
    co_return co_await refuse_reserved(guard, std::move(*reply->attempt_id), call.contract_message);
  }
  co_return Reserved{std::move(*reply->attempt_id), static_cast<std::size_t>(*reply->route_depth)};
}

boost::asio::awaitable<std::variant<Reserved, errors::PublicError>> start_attempt(
    const AttemptContext& context, settlement::AttemptGuard& guard, const ExchangeState& state) {
  const std::optional<errors::Failure>& previous = *state.previous_failure;
  StartArgument argument;
  argument.request_id = context.request_id;
  argument.raw_key = context.raw_key;
  argument.attempt_ordinal = state.attempt_count;
  argument.current_depth = state.previous_depth;
  argument.throttle_backoff = state.throttle_backoff;
  argument.tool_search_round = state.tool_search_round;
  argument.reasoning_repair = state.reasoning_repair;
  argument.failure = previous ? &*previous : nullptr;

  StartCall call;
  call.bridge = context.bridge;
  call.argument = start_argument(argument);
  call.route_size = context.route.size();
  call.last_failure = argument.failure;
  call.largest_throttled_retry_after = state.largest_throttled_retry_after;
  std::variant<Reserved, errors::PublicError> reserved = co_await reserve(call, guard);
  auto* r = std::get_if<Reserved>(&reserved);
  if (r == nullptr || failover_only_allowed(context.route[r->depth], r->depth, state)) co_return reserved;
  diag::wire_contract_failed("attempt", kFailoverOnlyOutsideRules);
  co_return co_await refuse_reserved(guard, std::move(r->attempt_id), kFailoverOnlyOutsideRules);
}

}  // namespace waterfall

/*
 * Works out what one attempt needs to know around its provider request, without sending anything.
 * Before the opening it sets the deadlines and decides whether logprobs are added to a copy of the
 * payload and under which idempotency key. Afterwards it judges whether a failure was a refusal of
 * those logprobs and whether a refusal may move down the route. The rung's own values win over the
 * context's defaults where both exist.
 */
#include "waterfall/attempt/preparation.h"

#include <algorithm>

#include <boost/json/object.hpp>

#include "waterfall/logprob_refusals.h"
#include "waterfall/delays.h"
#include "waterfall/fallback_rules.h"

namespace waterfall::attempt {

namespace {

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// False also for a payload that is no object, a missing member and a member that is not a boolean.
bool member_true(const boost::json::value& payload, std::string_view name) {
  const boost::json::value* v = payload.is_object() ? payload.as_object().if_contains(name) : nullptr;
  return v != nullptr && v->is_bool() && v->as_bool();
}

}  // namespace

TimeLimits time_limits(const AttemptContext& context, const deployment_wire::DeploymentWire& rung, Clock::time_point now) {
  const double per_million = rung.time_to_first_byte_seconds_per_million_input_tokens.value_or(
      context.time_to_first_byte_seconds_per_million_input_tokens);
  // Both deadlines count from the same `now`: a base in seconds plus an allowance for the
  // estimated input tokens, then capped by the context.
  auto ahead = [&](double base) {
    const double total = delays::budget_seconds(base, per_million, context.input_token_estimate);
    return context.pre_first_byte_capped(now + std::chrono::duration_cast<Clock::duration>(delays::seconds(total)));
  };
  TimeLimits limits;
  // The floor of one millisecond keeps the idle limit above zero when the rung's timeout is zero
  // or negative.
  limits.idle = std::chrono::duration_cast<Clock::duration>(delays::seconds(std::max(rung.timeout_seconds, 0.001)));
  limits.first_byte_deadline =
      ahead(rung.time_to_first_byte_base_seconds.value_or(seconds_of(context.first_byte_timeout)));
  limits.first_token_deadline =
      ahead(rung.time_to_first_token_base_seconds.value_or(seconds_of(context.first_token_timeout)));
  return limits;
}

bool may_inject_logprobs(const AttemptContext& context, const deployment_wire::DeploymentWire& rung, bool slot_filled) {
  // A filled slot is sent instead of the rung's fixed body, so that body rules out injection only
  // while the slot is empty.
  const bool fixed_body = !slot_filled && rung.upstream_body;
  return context.logprob_injection && rung.capture_logprobs && !rung.billing_customer_managed &&
         rung.dialect == "openai_compatible" && !fixed_body &&
         !waterfall::logprobs_refused(waterfall::logprob_rung_key(rung));
}

dialects::ChatLogprobsMode chat_logprobs_mode(const AttemptContext& context, const deployment_wire::DeploymentWire& rung,
                                              bool injected) {
  if (injected) return dialects::ChatLogprobsMode::retain;
  if (context.pass_chat_logprobs && member_true(rung.upstream_payload, "logprobs")) {
    return dialects::ChatLogprobsMode::emit;
  }
  return dialects::ChatLogprobsMode::off;
}

std::optional<boost::json::value> inject_logprobs(const boost::json::value& payload) {
  // A `logprobs` member that is already there blocks the injection whatever its value, even false
  // or null.
  if (!payload.is_object() || payload.as_object().contains("logprobs")) return std::nullopt;
  boost::json::value copy = payload;
  copy.as_object()["logprobs"] = true;
  return copy;
}

// The payload with logprobs and the one without are different requests, so "k1" becomes
// "k1.logprobs" and a reopening under "k1" is not taken for a repeat.
std::string injected_idempotency_key(const deployment_wire::DeploymentWire& rung) { return rung.idempotency_key + ".logprobs"; }

bool refuses_logprobs(const errors::Failure& failure) {
  const bool capability = failure.failure_class == errors::FailureClass::invalid_request ||
                          failure.failure_class == errors::FailureClass::unsupported_capability;
  // A failure that names no parameter still counts as a refusal of the logprobs; one that names
  // another parameter does not.
  const bool named = !failure.rejected_parameter || *failure.rejected_parameter == "logprobs" ||
                     *failure.rejected_parameter == "top_logprobs";
  return capability && !failure.encrypted_reasoning_rejected && named;
}

std::optional<std::string> repair_scope(const AttemptContext& context) {
  if (context.replay_scope.empty()) return std::nullopt;
  return context.replay_scope;
}

bool refusal_may_fail_over(const AttemptContext& context, std::size_t depth) {
  if (context.refusal_failover) return true;
  // Only rungs below the current one count, so on the last rung the answer rests on the context's
  // flag alone.
  for (std::size_t i = depth + 1; i < context.route.size(); ++i) {
    if (fallback_rules::rung_eligibility(context.route[i], std::nullopt, errors::FailureClass::refusal) ==
        fallback_rules::Eligibility::named) {
      return true;
    }
  }
  return false;
}

}  // namespace waterfall::attempt

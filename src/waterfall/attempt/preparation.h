#pragma once
// The pure decisions one attempt makes before and after opening its provider
// request: its time limits, whether it asks for logprobs on capture's
// behalf, whether an opening failure was a refusal of those logprobs, and
// whether a refusal may move to a later rung.

#include <chrono>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "dialects/normalizer.h"
#include "errors/failure.h"
#include "waterfall/records.h"

namespace waterfall::attempt {

struct TimeLimits {
  Clock::duration idle{};
  Clock::time_point first_byte_deadline;
  Clock::time_point first_token_deadline;
};

// From the effective rung, computed at `now`.
TimeLimits time_limits(const AttemptContext& context, const deployment_wire::DeploymentWire& rung, Clock::time_point now);

// Capture may ask this rung for logprobs: the context allows it, the rung
// wants them, is not billed to the customer's own account, speaks
// "openai_compatible", sends a payload the gateway builds and has not
// refused them before.
bool may_inject_logprobs(const AttemptContext& context, const deployment_wire::DeploymentWire& rung, bool slot_filled);

// How the attempt's normalizer treats a provider's chat logprobs: injected
// ones are retained for capture and never shown; ones the rung's payload asks
// for on the chat route pass through to the client (admission refused every
// rung whose output the gateway would guard or cut); otherwise none are read.
dialects::ChatLogprobsMode chat_logprobs_mode(const AttemptContext& context, const deployment_wire::DeploymentWire& rung,
                                              bool injected);

// A copy of an object payload without `logprobs`, with `logprobs` true
// appended; none for any other payload.
std::optional<boost::json::value> inject_logprobs(const boost::json::value& payload);

// The idempotency key sent with an injected payload.
std::string injected_idempotency_key(const deployment_wire::DeploymentWire& rung);

// The provider refused the injected logprobs (and not encrypted reasoning).
bool refuses_logprobs(const errors::Failure& failure);

// The scope replay repair works under: none for an empty scope, so that an
// empty and an absent scope never strip or remember anything.
std::optional<std::string> repair_scope(const AttemptContext& context);

// A refusal on this depth may fail over: the admission allows it, or a later
// rung names a refusal without a reason among its fail-over classes.
bool refusal_may_fail_over(const AttemptContext& context, std::size_t depth);

}  // namespace waterfall::attempt

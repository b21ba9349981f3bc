#pragma once
// The first usable attempt of an admitted request while the control plane
// may still be inspecting its input: the ladder and the input verdict run
// side by side, and no attempt is handed on before the verdict allows it.

#include <boost/asio/awaitable.hpp>

#include "waterfall/records.h"
#include "waterfall/walk/steps.h"

namespace settlement {
class AttemptGuard;
}
namespace guardrails::input {
struct InputFailure;
}

namespace waterfall {

boost::asio::awaitable<Won> acquire_guarded_attempt(const AttemptContext& context, settlement::AttemptGuard& guard,
                                                    LadderSteps& steps, bool guardrail_input_pending);

// What a refused input answers the client.
errors::PublicError input_public_error(const guardrails::input::InputFailure& failure);

}  // namespace waterfall

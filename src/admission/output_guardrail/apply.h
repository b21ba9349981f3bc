#pragma once
// The admission's output guardrail applied to a collected output: its local
// plan when it has one, else the control plane's verdict, with the disclosure
// prelude of gateway-run tools shown to the guardrail and kept as it was.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "admission/admission.h"
#include "events/event.h"
#include "guardrails/enforce/output_guardrail.h"
#include "guardrails/plan/chain.h"

namespace server {
struct AppState;
}

namespace admission {

// The events of the committed attempt to deliver, or the failure to settle
// and answer with. A verdict may not change the disclosure prelude.
boost::asio::awaitable<guardrails::plan::OutputResult> apply_output_guardrail(
    std::vector<events::Event> events, guardrails::plan::Clock::time_point deadline, const server::AppState& state,
    const Admission& admission, bool responses_shape, const guardrails::DisclosurePrelude& prelude_source);

}  // namespace admission

#pragma once
// An attempt whose stream finished without anything that commits it: either
// an empty-completion failure the walk may retry, or an empty answer served
// with its account owed.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/failure.h"
#include "events/event.h"
#include "events/usage.h"
#include "tool_search/records.h"
#include "waterfall/output_guardrails/inspect.h"
#include "waterfall/records.h"

namespace settlement {
class AttemptGuard;
}

namespace waterfall::empty {

// Retryable and fail-over eligible, except on a rung that answers with
// images.
errors::Failure empty_completion_failure(bool image_output);

struct OutputLess {
  std::optional<events::Usage> usage;
  std::vector<events::Event> buffered;
  std::vector<std::string> tool_names;
  events::Event terminal;
  std::size_t depth = 0;
  bool replay_repair = false;
};

// Once the output inspection passed (and after "remember" when the context
// carries it), the answer with its account owed as "completed" or
// "incomplete", for the route to settle; else the inspection's refusal,
// settled here (a public error, or nothing when it was not taken).
boost::asio::awaitable<attempt::AttemptOutcome> settle_output_less(
    OutputLess output, const AttemptContext& context, settlement::AttemptGuard& guard,
    const std::vector<tool_search::ToolSearchRound>& rounds, output_guardrails::OutputInspector& inspector);

// The decision for a terminal event that did not commit and was not a
// refusal or a tool-search end.
boost::asio::awaitable<attempt::AttemptOutcome> decide(OutputLess output, bool image_output,
                                                       const AttemptContext& context,
                                                       settlement::AttemptGuard& guard,
                                                       const std::vector<tool_search::ToolSearchRound>& rounds,
                                                       output_guardrails::OutputInspector& inspector);

}  // namespace waterfall::empty

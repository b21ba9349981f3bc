#pragma once
// An attempt whose stream finished without anything that commits it: either
// an empty-completion failure the walk may retry, or an empty answer that the
// attempt settles itself and serves.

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

// Settles the attempt as "completed" or "incomplete" once the output
// inspection passed (after "remember" when the context carries it); the
// outcome is settled, a public error or nothing.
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

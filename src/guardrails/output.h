#pragma once
// What an output guardrail inspects and how its verdicts change an output:
// the projection of a collected event list, the control-plane argument, the
// text replacement pass, the reply of `enforce_output` and the failures
// every output guardrail answers with.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/failure.h"
#include "events/event.h"
#include "jsonio/reader.h"

namespace guardrails {

struct ToolCall {
  std::string call_id;
  std::string name;
  std::string arguments;  // raw, as the model produced it
};

struct Completion {
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::vector<std::string> content;
  bool refusal = false;
};

Completion projection(const std::vector<events::Event>& events);
// The bytes of the texts a projection of `events` holds (its text, refusal,
// reasoning, tool call arguments and other items), counted without making
// it: what a scan of it reads at most.
std::size_t scanned_bytes(const std::vector<events::Event>& events);

// The byte length of {"text","refusal","tool_calls","content"} of a
// projection (the argument without the request id): what the local chain
// bounds by `max_response_bytes`.
std::size_t projection_size(const Completion& completion);
// The `enforce_output` argument.
std::string output_argument(std::string_view request_id, const std::vector<events::Event>& events);

// The events with every text replaced by `replacement`, emitted once at the
// first text event or just before the terminal; a refusal ending becomes a
// normal completion.
std::vector<events::Event> apply_text_replacement(const std::vector<events::Event>& events,
                                                  const std::string& replacement);

struct OutputDecision {
  std::string action;
  std::optional<std::string> replacement_text;
  std::optional<errors::Failure> failure;
};

jsonio::Result<OutputDecision> parse_output_decision(std::string_view text);

// The failure of a "block" or "error" decision: its own, else the block or
// error failure.
errors::Failure decision_failure(const OutputDecision& decision);

// The error failure, for a "modify" decision without replacement text.
errors::Failure closed_failure();

}  // namespace guardrails

namespace guardrails::plan {

errors::Failure block_failure();
errors::Failure error_failure();

}  // namespace guardrails::plan

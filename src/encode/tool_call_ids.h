#pragma once
// One rule for tool calls on every route: two calls started with one call id
// cannot be told apart, so the provider's output is malformed, streamed or
// whole, whatever the answer's end.

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "encode/frames.h"
#include "errors/public_error.h"
#include "events/event.h"

namespace encode {

// The refusal of a tool call started twice (502 "invalid_provider_stream").
errors::PublicError repeated_tool_call();

// The call ids of the tool calls started so far.
class StartedCallIds {
 public:
  // Records `call_id`; refuses one already started, recording nothing.
  Checked start(std::string_view call_id);

 private:
  std::set<std::string, std::less<>> ids_;
};

// The refusal of the first call id started twice in a whole list, or none.
std::optional<errors::PublicError> repeated_call_id(std::span<const events::Event> events);

}  // namespace encode

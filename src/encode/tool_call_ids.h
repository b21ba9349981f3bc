#pragma once
// One rule for tool calls on every route: two calls started with one call id
// (or under one index) cannot be told apart, so the provider's output is
// malformed, streamed or whole, whatever the answer's end. The refusal reads
// the same on every path of a route, in the words of the route's protocol.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "encode/frames.h"
#include "errors/public_error.h"
#include "events/event.h"

namespace encode {

// The client protocol a refusal is worded for.
enum class CallProtocol : std::uint8_t { chat, messages, responses };

// The refusal of a call id started twice (502 "invalid_provider_stream").
errors::PublicError repeated_tool_call(CallProtocol protocol);
// The refusal of a tool-call index started twice; chat names both faults
// with one text.
errors::PublicError repeated_tool_index(CallProtocol protocol);

// The call ids of the tool calls started so far.
class StartedCallIds {
 public:
  explicit StartedCallIds(CallProtocol protocol) : protocol_(protocol) {}

  // Records `call_id`; refuses one already started, recording nothing.
  Checked start(std::string_view call_id);

 private:
  CallProtocol protocol_;
  std::set<std::string, std::less<>> ids_;
};

// A whole list starts a tool call twice, under one call id or one index.
bool starts_a_call_twice(std::span<const events::Event> events);

}  // namespace encode

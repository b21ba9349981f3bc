#pragma once
// Frames and pieces of the Anthropic messages stream shared by the SSE
// encoder and the non-streamed body.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "errors/failure.h"
#include "errors/public_error.h"
#include "events/event.h"

namespace encode_messages {

// "event: " + name + "\ndata: " + compact JSON of `payload` + "\n\n".
std::string event_frame(std::string_view name, const boost::json::value& payload);

// The "error" frame of a failure, in the Anthropic error shape.
std::string error_frame(const ::errors::Failure& failure);

// A custom (free-form) tool call: its input is free text, which a tool_use
// block cannot carry. Refused at the call's start, before any of its text
// could go out as argument JSON no client can parse; the whole body refuses
// the same calls.
bool is_custom_tool_call(const events::Event& event);
::errors::PublicError custom_tool_call_unsupported();

// Adds "x-tessaline-ignored-parameters" to a message object when the list is
// not empty.
void disclose_ignored_parameters(boost::json::object& message, const std::vector<std::string>& ignored);

}  // namespace encode_messages

#pragma once
// Frames and pieces of the Anthropic messages stream shared by the SSE
// encoder and the non-streamed body.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "errors/failure.h"

namespace encode_messages {

// "event: " + name + "\ndata: " + compact JSON of `payload` + "\n\n".
std::string event_frame(std::string_view name, const boost::json::value& payload);

// The "error" frame of a failure, in the Anthropic error shape.
std::string error_frame(const ::errors::Failure& failure);

// Adds "x-tessaline-ignored-parameters" to a message object when the list is
// not empty.
void disclose_ignored_parameters(boost::json::object& message, const std::vector<std::string>& ignored);

}  // namespace encode_messages

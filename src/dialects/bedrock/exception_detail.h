#pragma once
// The operator-facing detail of a Bedrock exception message (an event-stream
// message named by its ":exception-type" header).

#include <optional>
#include <string>
#include <string_view>

namespace dialects::bedrock {

// The payload's "message" text, masked and bounded, logged as a
// provider-declared failure; none when the payload is not a JSON object with
// a text "message" or nothing is left of it.
std::optional<std::string> bedrock_exception_detail(std::string_view payload);

}  // namespace dialects::bedrock

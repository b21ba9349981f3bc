#pragma once
// The check that a tool call's argument text is one JSON object.

#include <string>
#include <string_view>

#include "common/expected.h"

namespace events::tool_arguments {

// Nothing when `text` is exactly one JSON object (white space around it
// allowed); otherwise "streamed tool arguments are not valid JSON: " + the
// reader's report with line and column, or "streamed tool arguments must
// decode to an object".
common::Expected<common::Ok, std::string> require_json_object_text(std::string_view text);

}  // namespace events::tool_arguments

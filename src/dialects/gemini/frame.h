#pragma once
// Small readers of Gemini generate-content frames.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "events/event.h"

namespace dialects::gemini {

// A raw part above this size cannot be retained.
inline constexpr std::size_t kMaxRawPartBytes = 1'048'576;
// Small parts are charged at least this much.
inline constexpr std::size_t kMinRawPartCharge = 64;

// The frame's "promptFeedback"."blockReason" when it is text.
std::optional<std::string> gemini_block_reason(const boost::json::object& frame);
// The terminal a finish reason selects.
events::Event finish_terminal(std::string_view finish_reason);

}  // namespace dialects::gemini

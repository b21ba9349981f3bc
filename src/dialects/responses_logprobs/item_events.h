#pragma once
// Probability events of finished OpenAI Responses message items: from a
// completed item ("item_done") and from the terminal response ("terminal").
// Records that were accepted into a finished item yet break the shape limits
// fail without fail-over: the content had already been taken.

#include <cstdint>
#include <string_view>

#include <boost/json/object.hpp>

#include "dialects/tools.h"

namespace dialects::responses_logprobs {

inline constexpr std::string_view kShapeExceededMessage =
    "Responses probability records exceeded the supported shape";

// One event per content part that carries "logprobs", for an item with an
// "id" text and a "content" array; otherwise none.
FeedResult item_done_events(std::uint32_t output_index, const boost::json::object& item);

// The same for every message item of the response's "output" array, in
// output order then content order.
FeedResult terminal_events(const boost::json::object& response);

}  // namespace dialects::responses_logprobs

#pragma once
// The number of gateway tool-search rounds in client usage objects.

#include <cstdint>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tool_search {

// OpenAI-family usage (chat, Responses): with a count above 0 and an object
// usage, "server_tool_use_details" (added last when absent) gets
// "tool_search_requests"; a details member that is not an object is left.
void annotate_tool_search_usage_details(boost::json::value& usage, std::uint32_t rounds);

// Anthropic usage: "server_tool_use" gets "tool_search_requests", 0 included.
boost::json::value annotate_messages_tool_search_usage(boost::json::value usage, std::uint32_t rounds);

// The same on usage objects, for the encoders' usage counters.
void annotate_tool_search_usage_details(boost::json::object& usage, std::uint32_t rounds);
void annotate_messages_tool_search_usage(boost::json::object& usage, std::uint32_t rounds);

}  // namespace tool_search

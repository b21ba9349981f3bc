/*
 * Writes the round count into a nested details object of a usage object, under a member name that
 * differs by API family. The overloads on plain values check for an object and forward to those on
 * objects, which all end in set_count.
 */
#include "tool_search/usage.h"

#include <boost/json/object.hpp>
#include <string_view>

namespace tool_search {

namespace {

void set_count(boost::json::object& usage, std::string_view member, std::uint32_t rounds) {
  boost::json::value* details = usage.if_contains(member);
  // The pointer into usage stays good only while nothing more is inserted there, as growth can
  // move the elements.
  if (details == nullptr) details = &(usage[member] = boost::json::object());
  // Other keys of the details object are kept; an earlier count is overwritten, not added to.
  if (details->is_object()) details->get_object()["tool_search_requests"] = rounds;
}

}  // namespace

void annotate_tool_search_usage_details(boost::json::object& usage, std::uint32_t rounds) {
  if (rounds != 0) set_count(usage, "server_tool_use_details", rounds);
}

void annotate_messages_tool_search_usage(boost::json::object& usage, std::uint32_t rounds) {
  set_count(usage, "server_tool_use", rounds);
}

void annotate_tool_search_usage_details(boost::json::value& usage, std::uint32_t rounds) {
  if (usage.is_object()) annotate_tool_search_usage_details(usage.get_object(), rounds);
}

boost::json::value annotate_messages_tool_search_usage(boost::json::value usage, std::uint32_t rounds) {
  if (usage.is_object()) annotate_messages_tool_search_usage(usage.get_object(), rounds);
  return usage;
}

}  // namespace tool_search

/*
 * Builds server-sent event text and a few checks for the Messages output. An error frame is an
 * ordinary event frame around the error body, so both kinds go through one formatter.
 */
#include "encode_messages/frames.h"

#include <boost/json/array.hpp>

#include "encode/frames.h"
#include "encode_messages/errors/error_body.h"
#include "jsonio/compact_json.h"

namespace encode_messages {

std::string event_frame(std::string_view name, const boost::json::value& payload) {
  std::string out;
  out += "event: ";
  out += name;
  out += "\ndata: ";
  // The frame has a single data line and a blank line ends it, so the JSON must hold no raw line
  // break.
  jsonio::append_compact_json(out, payload);
  out += "\n\n";
  return out;
}

std::string error_frame(const ::errors::Failure& failure) {
  // Only the failure's public error reaches the client.
  return event_frame("error", errors::anthropic_error_body(failure.public_error()));
}

bool is_custom_tool_call(const events::Event& event) {
  if (const auto* start = event.get_if<events::Event::ToolCallStarted>()) return start->custom;
  if (const auto* done = event.get_if<events::Event::ToolCallCompleted>()) return done->call.custom;
  return false;
}

::errors::PublicError custom_tool_call_unsupported() {
  return encode::invalid_provider_stream("Messages cannot represent a custom tool call.");
}

void disclose_ignored_parameters(boost::json::object& message, const std::vector<std::string>& ignored) {
  if (ignored.empty()) return;
  boost::json::array names;
  names.reserve(ignored.size());
  for (const std::string& n : ignored) names.emplace_back(n);
  message["x-tessaline-ignored-parameters"] = std::move(names);
}

}  // namespace encode_messages

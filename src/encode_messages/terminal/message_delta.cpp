/*
 * Builds the JSON object that closes a messages stream: the kind of the terminal event picks the
 * stop reason, and an ordinary finish also depends on whether a tool call was seen.
 */
#include "encode_messages/terminal/message_delta.h"

namespace encode_messages::terminal {

boost::json::object message_delta_body(const events::Event& terminal, bool tool_use_seen,
                                       const std::optional<boost::json::value>& safeguard_results) {
  boost::json::object body;
  const auto* matched = terminal.get_if<events::Event::StopSequenceMatched>();
  switch (terminal.kind()) {
    case events::EventKind::incomplete:
      body["stop_reason"] = "max_tokens";
      break;
    case events::EventKind::stop_sequence_matched:
      body["stop_reason"] = "stop_sequence";
      break;
    case events::EventKind::paused_turn:
      body["stop_reason"] = "pause_turn";
      break;
    default:
      // Kinds not listed above, a failure among them, also end up here.
      body["stop_reason"] = tool_use_seen ? "tool_use" : "end_turn";
      break;
  }
  // Without a match the key stays present with an explicit null.
  body["stop_sequence"] = matched != nullptr ? boost::json::value(matched->sequence) : boost::json::value(nullptr);
  if (safeguard_results) body["safeguard_results"] = *safeguard_results;
  return body;
}

}  // namespace encode_messages::terminal

/*
 * Shared failures and small readers for the stream parsers. The failure makers fix the class and
 * wording of each refusal, limit or missing end in one place. The readers check a frame's JSON and
 * its text members, and return a malformed-response failure instead of throwing on a wrong type.
 */
#include "dialects/readers.h"

#include "diag/diag.h"
#include "events/wire_token.h"
#include "jsonio/reader.h"

namespace dialects {

errors::Failure refusal_failure() {
  return errors::Failure::make(errors::FailureClass::refusal, "provider refused the request");
}

errors::Failure response_limit_failure() {
  return errors::Failure::make(errors::FailureClass::provider_internal,
                               std::string(kResponseLimitMessage));
}

// Same message as the response limit, but classed as a malformed response rather than a
// provider-internal error.
errors::Failure reply_limit_failure() {
  return errors::Failure::make(errors::FailureClass::malformed_response, std::string(kResponseLimitMessage));
}

errors::Failure reply_over_budget(std::string_view what, std::uint64_t bytes) {
  boost::json::object line;
  line["event"] = "reply_over_budget";
  line["reply"] = what;
  line["bytes"] = bytes;
  diag::emit(line);
  return errors::Failure::over_budget();
}

errors::Failure missing_terminal_failure() {
  return errors::Failure::make(errors::FailureClass::malformed_response,
                               std::string(kMissingTerminalMessage));
}

Read<boost::json::object> parse_object(std::string_view data, boost::json::storage_ptr storage) {
  auto parsed = jsonio::parse(data, {}, std::move(storage));
  if (!parsed) {
    const std::string reason = parsed.error().text();
    // The log line holds the frame's size and the parser's reason, not the frame itself.
    boost::json::object line;
    line["event"] = "malformed_stream_frame";
    line["bytes"] = static_cast<std::uint64_t>(data.size());
    line["reason"] = reason;
    diag::emit(line);
    return common::unexpected(malformed("provider stream event is not valid JSON: " + reason + " (" +
                                        std::to_string(data.size()) + " bytes)"));
  }
  if (!parsed->is_object()) {
    return common::unexpected(malformed("provider stream event must be a JSON object"));
  }
  // Moved out, so the parsed tree is not copied.
  return std::move(parsed->get_object());
}

Read<std::string> optional_text(const boost::json::object& object, std::string_view key,
                                std::string_view label) {
  const boost::json::value* v = object.if_contains(key);
  // Missing and null both read as empty text, so callers cannot tell them from an empty string.
  if (v == nullptr || v->is_null()) return std::string();
  if (v->is_string()) return std::string(v->get_string());
  return common::unexpected(malformed(std::string(label) + " must be text"));
}

std::string bounded_wire_token(std::string_view text) { return events::bounded_wire_token(text); }

}  // namespace dialects

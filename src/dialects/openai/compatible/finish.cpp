// The end of an OpenAI-compatible stream, its content-part arrays and the
// reasoning text it carries.

#include "dialects/normalizer.h"
#include "dialects/openai/compatible/frame.h"
#include "dialects/relay_finish/relay_finish.h"
#include "stream_errors/classify.h"

namespace dialects {

namespace {

using E = events::Event;

// False for an unset reason, so a true result also means the reason may be dereferenced.
bool is_filter_reason(const std::optional<std::string>& reason) {
  return reason && (*reason == "safety" || *reason == "content_filter");
}

}  // namespace

// Builds the closing events in a fixed order: completed tools, then usage if known, then exactly
// one terminal. A tool completion failure returns before usage is taken, so `usage_` is still held
// then.
FeedResult Normalizer::finish_openai_compatible_stream() {
  const std::optional<std::string>& finish = compatible_finish_reason_;
  // An unset reason compares unequal, so a stream that gave none takes the relay branch below.
  const bool length = finish == std::string_view("length");
  Events out;
  bool dropped = false;
  if (length) {
    auto finished = finish_open_tools_truncated(tools_);
    if (!finished) return finished;
    out = std::move(*finished);
  } else {
    // The relay helper returns the events together with a flag for a dropped call. That flag turns
    // an otherwise completed stream into an incomplete one. A missing reason is passed as "none".
    auto finished = relay_finish::finish_open_tools_relay(tools_, finish ? *finish : "none");
    if (!finished) return common::unexpected(std::move(finished.error()));
    out = std::move(finished->first);
    dropped = finished->second;
  }
  // The exchange empties `usage_` while emitting it, so the same counts cannot be sent a second
  // time.
  if (usage_) out.emplace_back(E::Usage{*std::exchange(usage_, std::nullopt)});
  // Refusal outranks the other outcomes. With finish reason "length" and a refusal seen earlier,
  // the terminal is a failure with the unspecified reason, not Incomplete; with "content_filter"
  // the reason comes from the classifier.
  if (refusal_seen_ || is_filter_reason(finish)) {
    const errors::RefusalReason reason =
        is_filter_reason(finish) ? stream_errors::refusal_reason(*finish, std::nullopt)
                                 : errors::RefusalReason::unspecified;
    out.emplace_back(E::Failed{errors::Failure::refusal(reason)});
  } else if (length || dropped) {
    out.emplace_back(E::Incomplete{});
  } else {
    out.emplace_back(E::Completed{});
  }
  return out;
}

// Turns an array of typed parts into events in array order. A part with an unknown or missing type
// is skipped, while a known type with a malformed body fails. Events appended before a failure
// stay in `out`, and the chunk reader discards them with the frame.
Status Normalizer::content_part_events(const boost::json::array& parts, Events& out) {
  for (const boost::json::value& part : parts) {
    if (!part.is_object()) {
      return common::unexpected(malformed("OpenAI-compatible content part must be an object"));
    }
    const boost::json::object& p = part.get_object();
    const boost::json::value* type = p.if_contains("type");
    if (type == nullptr || !type->is_string()) continue;
    if (type->get_string() == "text") {
      auto text = openai::compatible::wire_text(p.if_contains("text"), "OpenAI-compatible text part");
      if (!text) return common::unexpected(std::move(text.error()));
      if (*text && !(*text)->empty()) out.emplace_back(E::TextDelta{std::move(**text)});
    } else if (type->get_string() == "thinking") {
      const boost::json::value* thinking = p.if_contains("thinking");
      if (thinking == nullptr || thinking->is_null()) continue;
      // Thinking comes either as one string or as an array of elements, of which those typed
      // "text" count. Each such element becomes its own reasoning event.
      if (thinking->is_string()) {
        auto pushed = push_reasoning_text(thinking->get_string(), out);
        if (!pushed) return pushed;
      } else if (thinking->is_array()) {
        for (const boost::json::value& element : thinking->get_array()) {
          if (!element.is_object()) {
            return common::unexpected(malformed("OpenAI-compatible thinking part must be an object"));
          }
          const boost::json::object& e = element.get_object();
          const boost::json::value* kind = e.if_contains("type");
          if (kind == nullptr || !kind->is_string() || kind->get_string() != "text") continue;
          auto text =
              openai::compatible::wire_text(e.if_contains("text"), "OpenAI-compatible thinking text");
          if (!text) return common::unexpected(std::move(text.error()));
          // Empty text needs no check here because the push below ignores it.
          if (*text) {
            auto pushed = push_reasoning_text(**text, out);
            if (!pushed) return pushed;
          }
        }
      } else {
        return common::unexpected(
            malformed("OpenAI-compatible thinking part must be text or an array"));
      }
    }
  }
  return common::Ok{};
}

// Each non-empty piece is charged to the summary budget before its event is added. The configured
// route alone decides the event type, so all reasoning of one attempt is reported the same way.
Status Normalizer::push_reasoning_text(std::string_view text, Events& out) {
  if (text.empty()) return common::Ok{};
  auto charged = reserve_summary_bytes(text.size());
  if (!charged) return charged;
  if (reasoning_content_route_) {
    out.emplace_back(E::ReasoningContentDelta{*reasoning_content_route_, std::string(text)});
  } else {
    out.emplace_back(E::ReasoningTextDelta{std::string(text)});
  }
  return common::Ok{};
}

}  // namespace dialects

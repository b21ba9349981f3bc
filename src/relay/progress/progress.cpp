#include "relay/progress/progress.h"

#include <string_view>
#include <type_traits>

#include "jsonio/reader.h"

namespace relay::progress {

namespace {

using events::Event;

bool calling_item_type(std::string_view type) {
  return (type.size() >= 5 && type.ends_with("_call")) || type == "mcp_list_tools";
}

bool non_empty_text_member(const boost::json::object& part, std::string_view key) {
  const boost::json::value* v = part.if_contains(key);
  return v != nullptr && v->is_string() && !v->get_string().empty();
}

// Texts whose non-emptiness makes both a token and progress.
template <class T>
constexpr bool kTextBearing =
    std::is_same_v<T, Event::TextDelta> || std::is_same_v<T, Event::RefusalDelta> ||
    std::is_same_v<T, Event::ReasoningTextDelta> || std::is_same_v<T, Event::ThinkingDelta> ||
    std::is_same_v<T, Event::ToolArgumentsDelta> ||
    std::is_same_v<T, Event::ServerToolArgumentsDelta> ||
    std::is_same_v<T, Event::ProviderTextDelta> ||
    std::is_same_v<T, Event::ProviderRefusalDelta> ||
    std::is_same_v<T, Event::ReasoningContentDelta> ||
    std::is_same_v<T, Event::ReasoningSummaryDelta>;

}  // namespace

void ProviderTools::track(const Event& event) {
  if (auto* e = event.get_if<Event::ServerToolUseStarted>()) {
    server_tool_uses.insert(e->call_id);
  } else if (auto* e = event.get_if<Event::ServerToolResult>()) {
    auto parsed = jsonio::parse(e->block);
    if (!parsed || !parsed->is_object()) return;
    const boost::json::value* id = parsed->get_object().if_contains("tool_use_id");
    if (id != nullptr && id->is_string()) server_tool_uses.erase(std::string(id->get_string()));
  } else if (auto* e = event.get_if<Event::HostedToolItemStarted>()) {
    if (calling_item_type(e->item_type)) hosted_tool_items.insert(e->item_id);
  } else if (auto* e = event.get_if<Event::HostedToolItemCompleted>()) {
    hosted_tool_items.erase(e->item_id);
  }
}

void BufferedToolArguments::track(const Event& event) {
  if (auto* e = event.get_if<Event::ToolCallStarted>()) {
    indices.insert(e->index);
  } else if (auto* e = event.get_if<Event::ToolCallCompleted>()) {
    indices.erase(e->index);
  }
}

bool is_progress(const Event& event) {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (kTextBearing<T>) {
          return !v.text.empty();
        } else if constexpr (std::is_same_v<T, Event::Image>) {
          return !v.url.empty();
        } else if constexpr (std::is_same_v<T, Event::ThinkingSignature>) {
          return !v.signature.empty();
        } else if constexpr (std::is_same_v<T, Event::RedactedThinking>) {
          return !v.data.empty();
        } else if constexpr (std::is_same_v<T, Event::EncryptedReasoning>) {
          return !v.encrypted_content.empty();
        } else if constexpr (std::is_same_v<T, Event::GeminiThoughtPart>) {
          if (!v.part || !v.part->is_object()) return false;
          const boost::json::object& part = v.part->get_object();
          return non_empty_text_member(part, "text") ||
                 non_empty_text_member(part, "thoughtSignature");
        } else {
          return std::is_same_v<T, Event::ToolCallStarted> ||
                 std::is_same_v<T, Event::ToolCallCompleted> ||
                 std::is_same_v<T, Event::ServerToolUseStarted> ||
                 std::is_same_v<T, Event::ServerToolUseCompleted> ||
                 std::is_same_v<T, Event::ServerToolResult> ||
                 std::is_same_v<T, Event::HostedToolItemStarted> ||
                 std::is_same_v<T, Event::HostedToolItemProgress> ||
                 std::is_same_v<T, Event::HostedToolItemCompleted> ||
                 std::is_same_v<T, Event::ProviderTextAnnotation> ||
                 std::is_same_v<T, Event::CitationDelta>;
        }
      },
      event.value());
}

bool is_token(const Event& event) {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (kTextBearing<T>) {
          return !v.text.empty();
        } else if constexpr (std::is_same_v<T, Event::Image>) {
          return !v.url.empty();
        } else {
          return std::is_same_v<T, Event::ToolCallStarted> ||
                 std::is_same_v<T, Event::ServerToolUseStarted> ||
                 std::is_same_v<T, Event::HostedToolItemStarted>;
        }
      },
      event.value());
}

}  // namespace relay::progress

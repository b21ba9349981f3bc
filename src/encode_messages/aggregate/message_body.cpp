#include "encode_messages/aggregate/message_body.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "diag/diag.h"
#include "encode/frames.h"
#include "encode/public_id.h"
#include "encode/reasoning_carrier.h"
#include "encode_messages/frames.h"
#include "encode_messages/terminal/message_delta.h"
#include "encode_messages/usage/usage_object.h"
#include "jsonio/reader.h"
#include "reasoning_display/joiner.h"
#include "dialects/readers.h"

namespace encode_messages::aggregate {

namespace {

using events::Event;
using events::EventKind;

using Result = common::Expected<encode::AggregatedCompletion, ::errors::PublicError>;

// The content blocks in order of first appearance; an empty slot is a place
// reserved for a tool call that has not completed (dropped at the end).
class Slots {
 public:
  std::size_t size() const { return slots_.size(); }
  std::size_t push(std::optional<boost::json::value> block) {
    slots_.push_back(std::move(block));
    return slots_.size() - 1;
  }
  boost::json::object* at(std::size_t position) {
    return slots_[position] ? slots_[position]->if_object() : nullptr;
  }
  void fill(std::size_t position, boost::json::value block) { slots_[position] = std::move(block); }

  static bool is_text(const boost::json::object* block) {
    if (block == nullptr) return false;
    const auto* type = block->if_contains("type");
    return type != nullptr && type->is_string() && type->get_string() == "text";
  }
  // The last slot when it holds a text block.
  boost::json::object* trailing_text() { return slots_.empty() ? nullptr : text_at(slots_.size() - 1); }
  // The last slot holding a text block.
  boost::json::object* last_text() {
    for (std::size_t i = slots_.size(); i-- > 0;) {
      if (auto* b = text_at(i)) return b;
    }
    return nullptr;
  }
  boost::json::object& push_text(std::string_view text) {
    return slots_.emplace_back(boost::json::object{{"type", "text"}, {"text", text}})->as_object();
  }
  // The thinking block of a provider thinking index, made on first use.
  boost::json::object& thinking_slot(std::map<std::uint32_t, std::size_t>& thinking, std::uint32_t index) {
    auto it = thinking.find(index);
    if (it != thinking.end()) return slots_[it->second]->as_object();
    thinking[index] = push(boost::json::object{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}});
    return slots_.back()->as_object();
  }
  boost::json::array content() {
    boost::json::array out;
    for (auto& slot : slots_) {
      if (slot) out.push_back(std::move(*slot));
    }
    return out;
  }

 private:
  boost::json::object* text_at(std::size_t i) {
    boost::json::object* b = at(i);
    return is_text(b) ? b : nullptr;
  }
  std::vector<std::optional<boost::json::value>> slots_;
};

void append_to(boost::json::object& block, std::string_view key, std::string_view text) {
  block[key].as_string().append(text);
}

// A block the normalizer let through that does not read back as JSON.
::errors::PublicError not_json() {
  diag::answer_not_encoded("messages", "a content block is not JSON");
  return ::errors::PublicError::internal_error();
}

}  // namespace

Result completed_messages_body_with_reasoning(std::string_view seed, std::string_view model,
                                              std::span<const Event> events,
                                              const std::vector<std::string>& ignored_parameters,
                                              const std::optional<std::string>& sealed_reasoning_content,
                                              bool expose_reasoning_content, bool display_reasoning) {
  const Event* terminal = encode::last_terminal(events);
  if (terminal == nullptr) return common::unexpected(encode::missing_terminal());
  // Output the protocol cannot carry is refused as the stream refuses it (the
  // first such event names the refusal), not left out of an answer that is
  // billed.
  auto unshown = std::find_if(events.begin(), events.end(),
                              [](const Event& e) { return e.is<Event::Image>() || is_custom_tool_call(e); });
  if (unshown != events.end()) {
    return common::unexpected(unshown->is<Event::Image>() ? encode::image_output_unsupported()
                                                          : custom_tool_call_unsupported());
  }

  encode::AggregatedCompletion result;
  result.kept_usage = encode::last_complete_usage(events);
  for (const Event& e : events) {
    if (const auto* done = e.get_if<Event::ToolCallCompleted>()) encode::note_tool_name(result.tool_names, done->call.name);
    if (const auto* done = e.get_if<Event::ServerToolUseCompleted>()) {
      encode::note_tool_name(result.tool_names, done->call.name);
    }
  }
  result.body = nullptr;
  if (const auto* failed = terminal->get_if<Event::Failed>()) {
    result.failure = failed->failure;
    return result;
  }
  const EventKind kind = terminal->kind();
  for (const Event& e : events) {
    if (e.is<Event::RefusalDelta>() || e.is<Event::ProviderRefusalDelta>()) {
      result.failure = dialects::refusal_failure();
      result.incomplete = kind == EventKind::incomplete;
      return result;
    }
  }
  auto candidate = encode::reasoning_carrier_candidate(events, encode::CallProtocol::messages);
  if (!candidate) return common::unexpected(std::move(candidate).error());

  Slots slots;
  std::map<std::uint32_t, std::size_t> tool_slots;
  std::map<std::uint32_t, std::size_t> server_tool_slots;
  std::map<std::uint32_t, std::size_t> thinking_slots;
  std::optional<std::size_t> display_slot;
  reasoning_display::DisplayJoiner joiner;
  bool tool_use_placed = false;
  std::optional<boost::json::value> safeguard_results;

  auto displayed = [&](const Event& e, const std::string& text, bool shown) {
    if (display_slot && *display_slot + 1 != slots.size()) joiner = {};
    if (!shown || text.empty()) return;
    std::optional<std::string> joined = joiner.delta(e, false);
    if (!joined) return;
    if (display_slot && *display_slot + 1 == slots.size()) {
      append_to(*slots.at(*display_slot), "thinking", *joined);
    } else {
      display_slot = slots.push(boost::json::object{{"type", "thinking"}, {"thinking", *joined}, {"signature", ""}});
    }
  };
  auto place_tool = [&](std::map<std::uint32_t, std::size_t>& reserved, std::uint32_t index,
                        const events::CompletedToolCall& call, std::string_view type) -> bool {
    auto it = reserved.find(index);
    if (it == reserved.end()) return true;
    auto input = jsonio::parse(call.arguments);
    if (!input) return false;
    slots.fill(it->second, boost::json::object{{"type", type}, {"id", call.id}, {"name", call.name}, {"input", std::move(*input)}});
    return true;
  };

  for (const Event& e : events) {
    switch (e.kind()) {
      case EventKind::text_delta:
      case EventKind::provider_text_delta: {
        const std::string& text =
            e.is<Event::TextDelta>() ? e.get_if<Event::TextDelta>()->text : e.get_if<Event::ProviderTextDelta>()->text;
        if (text.empty()) break;
        if (auto* block = slots.trailing_text()) {
          append_to(*block, "text", text);
        } else {
          slots.push_text(text);
        }
        break;
      }
      case EventKind::text_block_started:
        slots.push_text("");
        break;
      case EventKind::thinking_delta: {
        const auto& t = *e.get_if<Event::ThinkingDelta>();
        if (!t.text.empty()) append_to(slots.thinking_slot(thinking_slots, t.index), "thinking", t.text);
        break;
      }
      case EventKind::thinking_signature: {
        const auto& t = *e.get_if<Event::ThinkingSignature>();
        append_to(slots.thinking_slot(thinking_slots, t.index), "signature", t.signature);
        break;
      }
      case EventKind::redacted_thinking:
        slots.push(boost::json::object{{"type", "redacted_thinking"}, {"data", e.get_if<Event::RedactedThinking>()->data}});
        break;
      case EventKind::reasoning_summary_delta:
        displayed(e, e.get_if<Event::ReasoningSummaryDelta>()->text, display_reasoning);
        break;
      case EventKind::reasoning_text_delta:
        displayed(e, e.get_if<Event::ReasoningTextDelta>()->text, display_reasoning);
        break;
      case EventKind::reasoning_content_delta:
        displayed(e, e.get_if<Event::ReasoningContentDelta>()->text, display_reasoning || expose_reasoning_content);
        break;
      case EventKind::tool_call_started:
        tool_slots[e.get_if<Event::ToolCallStarted>()->index] = slots.push(std::nullopt);
        break;
      case EventKind::server_tool_use_started:
        server_tool_slots[e.get_if<Event::ServerToolUseStarted>()->index] = slots.push(std::nullopt);
        break;
      case EventKind::tool_call_completed: {
        const auto& done = *e.get_if<Event::ToolCallCompleted>();
        if (tool_slots.contains(done.index)) {
          if (!place_tool(tool_slots, done.index, done.call, "tool_use")) return common::unexpected(not_json());
          tool_use_placed = true;
        }
        break;
      }
      case EventKind::server_tool_use_completed: {
        const auto& done = *e.get_if<Event::ServerToolUseCompleted>();
        if (!place_tool(server_tool_slots, done.index, done.call, "server_tool_use")) {
          return common::unexpected(not_json());
        }
        break;
      }
      case EventKind::server_tool_result: {
        auto block = jsonio::parse(e.get_if<Event::ServerToolResult>()->block);
        if (!block) return common::unexpected(not_json());
        // The provider's result block is kept as it came.
        slots.push(std::move(*block));
        break;
      }
      case EventKind::citation_delta: {
        auto citation = jsonio::parse(e.get_if<Event::CitationDelta>()->citation);
        if (!citation) return common::unexpected(not_json());
        boost::json::object* block = slots.last_text();
        if (block == nullptr) block = &slots.push_text("");
        auto* list = block->if_contains("citations");
        if (list == nullptr || !list->is_array()) {
          (*block)["citations"] = boost::json::array();
          list = block->if_contains("citations");
        }
        list->as_array().push_back(std::move(*citation));
        break;
      }
      case EventKind::safeguard_results:
        safeguard_results = e.get_if<Event::SafeguardResults>()->results;
        break;
      default:
        break;
    }
  }

  const bool completing = kind == EventKind::completed || kind == EventKind::stop_sequence_matched;
  if (completing && tool_use_placed && candidate->has_value()) {
    if (!sealed_reasoning_content) {
      return common::unexpected(
          encode::invalid_provider_stream("Messages reasoning content was not sealed by the gateway authority."));
    }
    slots.push(boost::json::object{{"type", "redacted_thinking"}, {"data", *sealed_reasoning_content}});
  }

  boost::json::object stop = terminal::message_delta_body(*terminal, tool_use_placed, std::nullopt);
  boost::json::object message;
  message["id"] = encode::stable_public_id("msg", seed);
  message["type"] = "message";
  message["role"] = "assistant";
  message["model"] = model;
  message["content"] = slots.content();
  message["stop_reason"] = std::move(stop["stop_reason"]);
  message["stop_sequence"] = std::move(stop["stop_sequence"]);
  message["usage"] = usage::messages_usage(result.kept_usage);
  if (safeguard_results) message["safeguard_results"] = std::move(*safeguard_results);
  disclose_ignored_parameters(message, ignored_parameters);

  result.body = std::move(message);
  result.incomplete = kind == EventKind::incomplete;
  return result;
}

}  // namespace encode_messages::aggregate

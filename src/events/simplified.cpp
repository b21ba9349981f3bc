/*
 * Turns one stream event into a JSON object that starts with "kind". simplified_event owns the
 * object and visits the event's variant with a Writer, whose overload for the held alternative
 * adds the members. Boost.JSON objects keep insertion order while nothing is erased, so the order
 * of the assignments is the order of the output. An absent optional shows in one of two ways,
 * depending on the member: as an explicit null or as no key at all.
 */
#include "events/simplified.h"

#include <string_view>

#include "events/item_metadata.h"

namespace events {

namespace {

// Keeps "not reported" apart from zero: a count of 0 is written as 0, a missing one as null, and
// the key is present either way.
boost::json::value count_or_null(const std::optional<std::uint64_t>& count) {
  if (count) return *count;
  return nullptr;
}

// Writes the members that follow "kind" for each variant.
struct Writer {
  // Borrowed from simplified_event, so a Writer must not outlive the object it fills.
  boost::json::object& o;

  // Has to run before any other member is set, since the first assignment fixes the first key.
  void kind(std::string_view k) { o["kind"] = k; }

  // Shared by the started and completed events, which keeps their members and order identical;
  // both types need the same field names.
  template <class Item>
  void output_item(std::string_view k, const Item& e) {
    kind(k);
    o["output_index"] = e.output_index;
    o["item_type"] = name(e.kind);
    // The view refers to the id inside the event and is used only during the next call, while the
    // event is still alive.
    std::optional<std::string_view> item_id;
    if (e.item_id) item_id = *e.item_id;
    // These come last and leave no key behind when absent, so an item with none of them ends at
    // "item_type".
    item_metadata::add_provider_item_metadata(o, item_id, e.status, e.phase);
  }

  // Unlike output_item, the id is written unconditionally here, and ahead of the type.
  template <class Item>
  void hosted_item(std::string_view k, const Item& e) {
    kind(k);
    o["output_index"] = e.output_index;
    o["item_id"] = e.item_id;
    o["item_type"] = e.item_type;
    o["item"] = e.item;
  }

  void operator()(const Event::GeminiThoughtPart& e) {
    kind("gemini_thought_part");
    if (e.part) {
      o["part"] = *e.part;
    } else {
      // The key stays in the output even without a part, so readers see null instead of a missing
      // member.
      o["part"] = nullptr;
    }
  }
  void operator()(const Event::TextDelta& e) {
    kind("text_delta");
    o["text"] = e.text;
  }
  void operator()(const Event::Image& e) {
    kind("image");
    o["url"] = e.url;
  }
  void operator()(const Event::RefusalDelta& e) {
    kind("refusal_delta");
    o["text"] = e.text;
  }
  void operator()(const Event::ChoiceLogprobsDelta& e) {
    kind("choice_logprobs_delta");
    o["choice_index"] = e.delta.choice_index;
    if (e.delta.logprobs) {
      o["logprobs"] = logprobs::to_json(*e.delta.logprobs);
    } else {
      // Null here means the delta had no logprobs at all; the choice index is still reported.
      o["logprobs"] = nullptr;
    }
  }
  void operator()(const Event::ProviderTextDelta& e) {
    kind("provider_text_delta");
    o["output_index"] = e.output_index;
    o["item_id"] = e.item_id;
    o["text"] = e.text;
  }
  void operator()(const Event::ProviderResponsesLogprobs& e) {
    kind("provider_responses_logprobs");
    o["output_index"] = e.output_index;
    o["item_id"] = e.item_id;
    o["content_index"] = e.content_index;
    // Written as the event holds it, without the name() lookup that the phase of an output item
    // goes through.
    o["phase"] = e.phase;
    o["records"] = e.records;
  }
  void operator()(const Event::ProviderRefusalDelta& e) {
    kind("provider_refusal_delta");
    o["output_index"] = e.output_index;
    o["item_id"] = e.item_id;
    o["text"] = e.text;
  }
  void operator()(const Event::ProviderOutputItemStarted& e) {
    output_item("provider_output_item_started", e);
  }
  void operator()(const Event::ProviderOutputItemCompleted& e) {
    output_item("provider_output_item_completed", e);
  }
  void operator()(const Event::ReasoningSummaryDelta& e) {
    kind("reasoning_summary_delta");
    o["output_index"] = e.output_index;
    o["summary_index"] = e.summary_index;
    o["item_id"] = e.item_id;
    o["text"] = e.text;
  }
  void operator()(const Event::ThinkingDelta& e) {
    kind("thinking_delta");
    o["index"] = e.index;
    o["text"] = e.text;
  }
  void operator()(const Event::ThinkingSignature& e) {
    kind("thinking_signature");
    o["index"] = e.index;
    o["signature"] = e.signature;
  }
  void operator()(const Event::RedactedThinking& e) {
    kind("redacted_thinking");
    o["index"] = e.index;
    o["data"] = e.data;
  }
  void operator()(const Event::EncryptedReasoning& e) {
    kind("encrypted_reasoning");
    o["output_index"] = e.output_index;
    o["item_id"] = e.item_id;
    o["encrypted_content"] = e.encrypted_content;
  }
  void operator()(const Event::ReasoningTextDelta& e) {
    kind("reasoning_text_delta");
    o["text"] = e.text;
  }
  void operator()(const Event::ReasoningContentDelta& e) {
    kind("reasoning_content_delta");
    o["route_sha256"] = e.route_sha256;
    o["text"] = e.text;
  }
  void operator()(const Event::ToolCallStarted& e) {
    kind("tool_call_started");
    o["index"] = e.index;
    o["call_id"] = e.call_id;
    o["name"] = e.name;
    // Written only when true: a call that is not custom has no "custom" key, rather than false.
    if (e.custom) o["custom"] = true;
    if (e.tool_namespace) o["namespace"] = *e.tool_namespace;
    if (e.caller) o["caller"] = *e.caller;
  }
  void operator()(const Event::ToolArgumentsDelta& e) {
    kind("tool_arguments_delta");
    o["index"] = e.index;
    o["text"] = e.text;
  }
  void operator()(const Event::ToolCallCompleted& e) {
    kind("tool_call_completed");
    o["index"] = e.index;
    o["call_id"] = e.call.id;
    o["name"] = e.call.name;
    // The argument text stays a JSON string and is not parsed into a nested value, so the exact
    // bytes accepted from the stream remain visible.
    o["raw_arguments"] = e.call.arguments;
    // From here on each member appears only when the call has it, and the order is namespace,
    // caller, item_id, status.
    if (e.call.tool_namespace) o["namespace"] = *e.call.tool_namespace;
    if (e.call.caller) o["caller"] = *e.call.caller;
    if (e.call.item_id) o["item_id"] = *e.call.item_id;
    if (e.call.status) o["status"] = name(*e.call.status);
  }
  void operator()(const Event::ServerToolUseStarted& e) {
    kind("server_tool_use_started");
    o["index"] = e.index;
    o["call_id"] = e.call_id;
    o["name"] = e.name;
  }
  void operator()(const Event::ServerToolArgumentsDelta& e) {
    kind("server_tool_arguments_delta");
    o["index"] = e.index;
    o["text"] = e.text;
  }
  // Only id, name and arguments of the call are written; its optional members are not, in contrast
  // to ToolCallCompleted.
  void operator()(const Event::ServerToolUseCompleted& e) {
    kind("server_tool_use_completed");
    o["index"] = e.index;
    o["call_id"] = e.call.id;
    o["name"] = e.call.name;
    o["raw_arguments"] = e.call.arguments;
  }
  void operator()(const Event::ServerToolResult& e) {
    kind("server_tool_result");
    o["index"] = e.index;
    o["block"] = e.block;
  }
  void operator()(const Event::HostedToolItemStarted& e) {
    hosted_item("hosted_tool_item_started", e);
  }
  void operator()(const Event::HostedToolItemProgress& e) {
    kind("hosted_tool_item_progress");
    o["output_index"] = e.output_index;
    o["item_id"] = e.item_id;
    o["event_type"] = e.event_type;
    o["payload"] = e.payload;
  }
  void operator()(const Event::HostedToolItemCompleted& e) {
    hosted_item("hosted_tool_item_completed", e);
  }
  void operator()(const Event::ProviderTextAnnotation& e) {
    kind("provider_text_annotation");
    o["output_index"] = e.output_index;
    o["item_id"] = e.item_id;
    o["annotation"] = e.annotation;
  }
  void operator()(const Event::TextBlockStarted& e) {
    kind("text_block_started");
    o["index"] = e.index;
  }
  void operator()(const Event::CitationDelta& e) {
    kind("citation_delta");
    o["index"] = e.index;
    o["citation"] = e.citation;
  }
  void operator()(const Event::SafeguardResults& e) {
    kind("safeguard_results");
    o["results"] = e.results;
  }
  void operator()(const Event::Usage& e) {
    // Differs from the JSON form of a usage: reasoning before the cache
    // writes, and no billed units.
    kind("usage");
    const ::events::Usage& u = e.usage;
    // These four keys are present in every usage object, null when unreported. For example, 12
    // input tokens and nothing else gives 12 followed by three nulls.
    o["input_tokens"] = count_or_null(u.input_tokens);
    o["output_tokens"] = count_or_null(u.output_tokens);
    o["cached_input_tokens"] = count_or_null(u.cached_input_tokens);
    o["reasoning_tokens"] = count_or_null(u.reasoning_tokens);
    // The two cache creation counts follow the other rule: no key when unreported, while a
    // reported 0 is still written.
    if (u.cache_creation_input_tokens) {
      o["cache_creation_input_tokens"] = *u.cache_creation_input_tokens;
    }
    if (u.cache_creation_1h_input_tokens) {
      o["cache_creation_1h_input_tokens"] = *u.cache_creation_1h_input_tokens;
    }
  }
  void operator()(const Event::Completed&) { kind("completed"); }
  void operator()(const Event::Incomplete&) { kind("incomplete"); }
  // The stop-sequence completion reads exactly like a normal completion.
  void operator()(const Event::StopSequenceMatched&) { kind("completed"); }
  void operator()(const Event::PausedTurn&) { kind("paused_turn"); }
  void operator()(const Event::Failed& e) {
    kind("failed");
    o["failure_class"] = errors::name(e.failure.failure_class);
    o["safe_message"] = e.failure.safe_message;
    // Left out when the failure has no refusal reason, so "safe_message" is then the last key.
    if (e.failure.refusal_reason) o["refusal_reason"] = errors::name(*e.failure.refusal_reason);
  }
};

}  // namespace

// std::visit needs a call operator for every alternative, so a new event type without a matching
// overload in Writer stops the build here instead of being skipped. A text delta of "hi" becomes
// {"kind":"text_delta","text":"hi"}.
boost::json::object simplified_event(const Event& event) {
  boost::json::object o;
  std::visit(Writer{o}, event.value());
  return o;
}

}  // namespace events

/*
 * Folds a finished event list into a single chat completion body. The list must hold a terminal
 * event; a failed one ends the work early with a null body, kept usage and tool names. Otherwise
 * one pass gathers text, refusal, images, tool calls and raw reasoning, and the message is
 * assembled from them. Reasoning content arrives already sealed from the caller, and this code
 * only decides whether it is required and where it goes.
 */
#include "encode/chat_body.h"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/saturating.h"
#include "encode/chat_sse.h"
#include "encode/frames.h"
#include "encode/public_id.h"
#include "encode/reasoning_carrier.h"
#include "events/logprobs.h"
#include "image_output/image.h"
#include "reasoning_display/joiner.h"

namespace encode {

namespace {

using events::Event;
using events::EventKind;

// Empty text becomes JSON null, so a reply made only of tool calls has null content rather than
// "".
boost::json::value text_or_null(const std::string& text) {
  if (text.empty()) return nullptr;
  return boost::json::value(text);
}

boost::json::object tool_call_entry(const events::CompletedToolCall& call) {
  boost::json::object entry;
  entry["id"] = call.id;
  if (call.custom) {
    entry["type"] = "custom";
    entry["custom"] = boost::json::object{{"name", call.name}, {"input", call.arguments}};
  } else {
    entry["type"] = "function";
    entry["function"] = boost::json::object{{"name", call.name}, {"arguments", call.arguments}};
  }
  return entry;
}

}  // namespace

// Both counts are needed, or the whole usage object is null. The total is their sum, so 12 and 30
// give 42, and it saturates instead of wrapping.
boost::json::value completed_chat_usage(const std::optional<events::Usage>& usage) {
  if (!usage || !usage->input_tokens || !usage->output_tokens) return nullptr;
  boost::json::object out;
  out["prompt_tokens"] = *usage->input_tokens;
  out["completion_tokens"] = *usage->output_tokens;
  out["total_tokens"] = common::saturating_add(*usage->input_tokens, *usage->output_tokens);
  out["prompt_tokens_details"] = chat_input_details(*usage, false);
  if (usage->reasoning_tokens) {
    out["completion_tokens_details"] = boost::json::object{{"reasoning_tokens", *usage->reasoning_tokens}};
  } else {
    out["completion_tokens_details"] = nullptr;
  }
  return out;
}

common::Expected<AggregatedCompletion, errors::PublicError> completed_chat_body_with_carrier(
    std::string_view seed, std::string_view model, std::int64_t created, std::span<const Event> events,
    const std::vector<std::string>& ignored_parameters, const std::optional<std::string>& sealed_reasoning_content,
    bool expose_reasoning_content, bool display_reasoning) {
  const Event* terminal = last_terminal(events);
  if (terminal == nullptr) return common::unexpected(missing_terminal());

  AggregatedCompletion result;
  result.kept_usage = last_complete_usage(events);
  for (const Event& e : events) {
    // Names are gathered before the failure branch, so a failed attempt still reports the tools it
    // completed.
    if (const auto* done = e.get_if<Event::ToolCallCompleted>()) note_tool_name(result.tool_names, done->call.name);
  }
  if (const auto* failed = terminal->get_if<Event::Failed>()) {
    result.failure = failed->failure;
    result.body = nullptr;
    return result;
  }

  std::string content;
  std::string refusal;
  std::string raw_reasoning;
  boost::json::array images;
  // Each call takes the place of its start, as the stream lists it; one
  // completed without a start follows those started.
  std::vector<std::optional<boost::json::value>> call_slots;
  // Maps an event's call index to its place in `call_slots`; the two differ whenever the indexes
  // do not run from 0 in start order.
  std::map<std::uint32_t, std::size_t> started_calls;
  for (const Event& e : events) {
    switch (e.kind()) {
      case EventKind::text_delta:
        content += e.get_if<Event::TextDelta>()->text;
        break;
      case EventKind::provider_text_delta:
        content += e.get_if<Event::ProviderTextDelta>()->text;
        break;
      case EventKind::refusal_delta:
        refusal += e.get_if<Event::RefusalDelta>()->text;
        break;
      case EventKind::provider_refusal_delta:
        refusal += e.get_if<Event::ProviderRefusalDelta>()->text;
        break;
      case EventKind::image:
        images.push_back(image_output::chat_image_value(e.get_if<Event::Image>()->url));
        break;
      case EventKind::tool_call_started:
        // A repeated start for the same index adds no second slot. The slot stays empty until its
        // completion arrives.
        if (started_calls.try_emplace(e.get_if<Event::ToolCallStarted>()->index, call_slots.size()).second) {
          call_slots.emplace_back();
        }
        break;
      case EventKind::tool_call_completed: {
        const auto* done = e.get_if<Event::ToolCallCompleted>();
        auto slot = started_calls.find(done->index);
        // Starts for 0 and 1 followed by completions for 1 and 0 still list call 0 first. A second
        // completion for a filled slot is appended, so it does not overwrite the first.
        if (slot != started_calls.end() && !call_slots[slot->second]) {
          call_slots[slot->second] = tool_call_entry(done->call);
        } else {
          call_slots.emplace_back(tool_call_entry(done->call));
        }
        break;
      }
      case EventKind::reasoning_content_delta:
        raw_reasoning += e.get_if<Event::ReasoningContentDelta>()->text;
        break;
      default:
        break;
    }
  }

  boost::json::array tool_calls;
  for (std::optional<boost::json::value>& call : call_slots) {
    // A call that started but never completed left its slot empty and is not listed.
    if (call) tool_calls.push_back(std::move(*call));
  }

  std::optional<logprobs::ChoiceLogprobs> lp = events::aggregate_logprobs(events);
  auto candidate = reasoning_carrier_candidate(events, CallProtocol::chat);
  if (!candidate) return common::unexpected(std::move(candidate).error());

  const EventKind kind = terminal->kind();
  // An incomplete end gives "length" even when tool calls were completed. The list's emptiness has
  // to be read here, because the array is moved into the message further down.
  std::string_view finish = kind == EventKind::incomplete ? "length"
                            : tool_calls.empty()          ? "stop"
                                                          : "tool_calls";

  boost::json::object message;
  message["role"] = "assistant";
  message["content"] = text_or_null(content);
  message["refusal"] = text_or_null(refusal);
  if (!images.empty()) message["images"] = std::move(images);
  if (!tool_calls.empty()) {
    message["tool_calls"] = std::move(tool_calls);
    bool completing = kind == EventKind::completed || kind == EventKind::stop_sequence_matched;
    // Sealed content is needed only when a tool-call reply ended normally, the events yield a
    // carrier candidate and raw reasoning is not exposed. If the caller then supplied none, the
    // build fails instead of returning a message without it.
    if (completing && candidate->has_value() && !expose_reasoning_content) {
      if (!sealed_reasoning_content) {
        return common::unexpected(
            invalid_provider_stream("Chat reasoning content was not sealed by the gateway authority."));
      }
      message["reasoning_content"] = *sealed_reasoning_content;
    }
  }
  // This writes the same key as the sealed branch, but the two cannot collide, since that one
  // requires exposure to be off.
  if (expose_reasoning_content && !raw_reasoning.empty()) message["reasoning_content"] = raw_reasoning;
  if (display_reasoning) {
    // One joiner sees every event in list order, and its pieces are concatenated; the member is
    // left out when nothing is to be shown.
    reasoning_display::DisplayJoiner joiner;
    std::string shown;
    for (const Event& e : events) {
      if (auto text = joiner.delta(e, expose_reasoning_content)) shown += *text;
    }
    if (!shown.empty()) message["reasoning"] = std::move(shown);
  }

  boost::json::object choice;
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = finish;
  // The member is always present, as null when the events gave no probabilities.
  choice["logprobs"] = lp ? logprobs::to_json(*lp) : boost::json::value(nullptr);

  boost::json::object body;
  body["id"] = stable_public_id("chatcmpl", seed);
  body["object"] = "chat.completion";
  body["created"] = created;
  body["model"] = model;
  body["choices"] = boost::json::array{std::move(choice)};
  // Uses the last usage that had both counts, so the body agrees with `kept_usage`; without such a
  // usage the member is null.
  body["usage"] = completed_chat_usage(result.kept_usage);
  if (!ignored_parameters.empty()) {
    boost::json::array names;
    for (const std::string& n : ignored_parameters) names.emplace_back(n);
    body["x-tessaline-ignored-parameters"] = std::move(names);
  }
  result.body = std::move(body);
  result.incomplete = kind == EventKind::incomplete;
  return result;
}

}  // namespace encode

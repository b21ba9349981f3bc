// The OpenAI Responses feed: reads one server-sent event, routes it by its
// event type and turns terminals, errors, refusals, reasoning summaries and
// usage into events. Output items, hosted tools, tool calls and probability
// records are handled by the steps in the sibling files.

#include <array>

#include <boost/json/object.hpp>

#include "diag/diag.h"
#include "dialects/normalizer.h"
#include "dialects/openai/fields.h"
#include "dialects/provider_failure.h"
#include "dialects/relay_finish/relay_finish.h"
#include "dialects/responses_logprobs/item_events.h"
#include "events/usage/readers.h"
#include "jsonio/access.h"
#include "stream_errors/classify.h"

namespace dialects {

namespace {

using boost::json::object;
using boost::json::value;
using E = events::Event;
using events::ProviderOutputItemKind;
using events::ProviderOutputItemStatus;

constexpr std::string_view kDialect = "openai_responses";

// Events of provider-run tools that report progress on a hosted item.
constexpr std::array<std::string_view, 28> kHostedProgressTypes = {
    "response.web_search_call.in_progress",
    "response.web_search_call.searching",
    "response.web_search_call.completed",
    "response.file_search_call.in_progress",
    "response.file_search_call.searching",
    "response.file_search_call.completed",
    "response.code_interpreter_call.in_progress",
    "response.code_interpreter_call.interpreting",
    "response.code_interpreter_call.completed",
    "response.code_interpreter_call_code.delta",
    "response.code_interpreter_call_code.done",
    "response.image_generation_call.in_progress",
    "response.image_generation_call.generating",
    "response.image_generation_call.partial_image",
    "response.image_generation_call.completed",
    "response.mcp_call.in_progress",
    "response.mcp_call.completed",
    "response.mcp_call.failed",
    "response.mcp_call_arguments.delta",
    "response.mcp_call_arguments.done",
    "response.mcp_list_tools.in_progress",
    "response.mcp_list_tools.completed",
    "response.mcp_list_tools.failed",
    "response.shell_call_command.added",
    "response.shell_call_command.delta",
    "response.shell_call_command.done",
    "response.shell_call_output_content.delta",
    "response.shell_call_output_content.done",
};

// Compares whole names, so a progress event whose name is not in the table is not forwarded: the
// feed ignores it.
bool is_hosted_progress_type(std::string_view type) {
  for (std::string_view t : kHostedProgressTypes) {
    if (t == type) return true;
  }
  return false;
}

// An absent member and one that is not an object both give nullptr, so callers cannot tell them
// apart. The pointer refers into `o` and must not outlive it.
const object* object_member(const object& o, std::string_view key) {
  const value* v = o.if_contains(key);
  return v == nullptr ? nullptr : v->if_object();
}

// Builds the failure for an incomplete reason that is neither the token limit nor a content
// filter. It is marked both retryable on the same deployment and eligible for failover, and
// carries the provider's reason as detail.
errors::Failure incomplete_end(std::string_view reason) {
  errors::Failure f = errors::Failure::make(errors::FailureClass::provider_internal,
                                            "provider ended the stream incompletely");
  f.retryable_same_deployment = true;
  f.failover_eligible = true;
  static const std::vector<std::string> kNoExemptions;
  f.provider_detail = provider_error_detail(reason, std::nullopt, kNoExemptions);
  return f;
}

// Moves the events over in order, which leaves those in `more` moved-from.
void append(Events& out, Events&& more) {
  for (auto& ev : more) out.push_back(std::move(ev));
}

}  // namespace

// Hands the frame to at most one handler, chosen by exact event type. The handlers work on the
// normalizer's shared members, so the result of a frame depends on the frames before it.
FeedResult Normalizer::feed_openai_responses(const sse::SseEvent& frame) {
  // The marker is not a JSON object, so it has to be caught before parsing. Reaching this point
  // with it is a failure whatever events came earlier.
  if (frame.data == "[DONE]") {
    return common::unexpected(malformed("OpenAI Responses stream ended before a terminal event"));
  }
  auto parsed = parse_object(frame.data);
  if (!parsed) return common::unexpected(std::move(parsed.error()));
  const object& obj = *parsed;

  // A text "type" in the JSON wins over the event name of the server-sent event, which is used
  // only when the JSON has no text type. A "type" of "" therefore does not fall back to the event
  // name and the frame yields nothing. The view points into `parsed` or `frame`, both of which
  // live until the handler returns.
  std::string_view type;
  if (const value* t = obj.if_contains("type"); t != nullptr && t->is_string()) {
    type = t->get_string();
  } else if (frame.event) {
    type = *frame.event;
  }
  if (type.empty()) return Events{};

  if (type == "response.output_text.delta") return responses_probability_text_delta(obj);
  if (type == "response.output_text.done" || type == "response.content_part.done") {
    return responses_probability_part_done(obj, type);
  }
  // The flag separates the two tool kinds that share a handler: false for function arguments, true
  // for custom tool input.
  if (type == "response.function_call_arguments.delta") return openai_tool_text_delta(obj, false);
  if (type == "response.custom_tool_call_input.delta") return openai_tool_text_delta(obj, true);
  if (type == "response.function_call_arguments.done") return openai_tool_text_done(obj, false);
  if (type == "response.custom_tool_call_input.done") return openai_tool_text_done(obj, true);
  if (type == "response.reasoning_summary_text.delta") return openai_summary_delta(obj);
  if (type == "response.reasoning_summary_text.done") return openai_summary_done(obj);
  if (type == "response.output_item.added") return openai_item_added(obj);
  if (type == "response.output_item.done") return openai_item_done(obj);
  if (type == "response.output_text.annotation.added") return openai_text_annotation(obj);
  if (type == "response.refusal.delta") return openai_refusal_delta(obj);
  if (type == "response.completed" || type == "response.incomplete") return openai_terminal(obj, type);
  if (type == "response.failed") return openai_failed(obj);
  if (type == "error") return openai_error_event(obj);
  if (is_hosted_progress_type(type)) return openai_hosted_item_progress(obj, type);
  // An unknown type gives an empty batch, not a failure, so event kinds this feed does not know
  // leave the stream running.
  return Events{};
}

// Accepts both a flat error event and one with a nested "error" object. The code is the first
// found of the frame's "code", the nested "code" and the nested "type"; the message is looked up
// separately, so the two may come from different levels. For
// {"error":{"type":"server_error","message":"x"}} the code is "server_error" and the message "x".
FeedResult Normalizer::openai_error_event(const object& frame) {
  const object* error = object_member(frame, "error");
  std::optional<std::string> code = openai::error_code_text(frame.if_contains("code"));
  if (!code && error != nullptr) code = openai::error_code_text(error->if_contains("code"));
  if (!code && error != nullptr) {
    if (auto type = jsonio::string_member(*error, "type")) code = std::string(*type);
  }
  std::optional<std::string_view> message = jsonio::string_member(frame, "message");
  if (!message && error != nullptr) message = jsonio::string_member(*error, "message");
  // This view borrows from `code`, which must stay alive and unchanged until the failure has been
  // built.
  std::optional<std::string_view> code_view;
  if (code) code_view = *code;
  Events out;
  out.emplace_back(
      E::Failed{provider_stream_failure(masked_texts_, kDialect, code_view, message, std::nullopt)});
  return out;
}

// Builds the closing batch in a fixed order: probability records, closed items, finished tool
// calls, usage, and last the one event that states the outcome. Any failure on the way returns at
// once and drops the events gathered so far, though changes already made to the normalizer's
// members remain.
FeedResult Normalizer::openai_terminal(const object& frame, std::string_view type) {
  const object* response = object_member(frame, "response");
  // Runs before the null check, so the tier observer is told of a missing response too, as
  // nullptr.
  service_tier_.observe(response ? response->if_contains("service_tier") : nullptr);
  if (response == nullptr) {
    return common::unexpected(malformed("OpenAI terminal response must be an object"));
  }
  // There are three outcomes: a failure, a success without a snapshot, and a success with one.
  // That is why the value is dereferenced twice below. `usage_` is set here, while the usage event
  // waits until the items and tools are closed.
  auto snapshot = openai_usage_.update_responses(response->if_contains("usage"));
  if (!snapshot) return common::unexpected(malformed(std::move(snapshot.error())));
  if (*snapshot) usage_ = **snapshot;

  const std::optional<std::string_view> status = jsonio::string_member(*response, "status");
  // Either sign is enough: a "response.completed" frame whose status is "incomplete" takes the
  // incomplete path and must then carry incomplete details. A missing status compares unequal and
  // leaves the decision to the event type.
  const bool incomplete = type == "response.incomplete" || status == std::string_view("incomplete");

  Events out;
  if (responses_.logprobs_wanted) {
    auto records = responses_logprobs::terminal_events(*response);
    if (!records) return records;
    append(out, std::move(*records));
  }
  auto closed = openai_close_unfinished_items(incomplete ? ProviderOutputItemStatus::incomplete
                                                         : ProviderOutputItemStatus::completed);
  if (!closed) return closed;
  append(out, std::move(*closed));
  // Open tool calls are finished differently on each path. The relay variant also reports a flag
  // that is kept in `cut_call_dropped_` and later turns a completed outcome into an incomplete
  // one.
  if (incomplete) {
    auto finished = finish_open_tools_truncated(tools_);
    if (!finished) return finished;
    append(out, std::move(*finished));
  } else {
    auto finished = relay_finish::finish_open_tools_relay(tools_, "completed");
    if (!finished) return common::unexpected(std::move(finished.error()));
    if (finished->second) cut_call_dropped_ = true;
    append(out, std::move(finished->first));
  }
  // Usage has to be added before the branches below, since each of them appends the final event
  // and returns.
  if (*snapshot) out.emplace_back(E::Usage{**snapshot});

  if (!incomplete) {
    // A refusal seen earlier in the stream outranks a dropped call, and both outrank completion.
    // With both flags set the result is the refusal failure.
    if (refusal_seen_) {
      out.emplace_back(E::Failed{refusal_failure()});
    } else if (cut_call_dropped_) {
      out.emplace_back(E::Incomplete{});
    } else {
      out.emplace_back(E::Completed{});
    }
    return out;
  }
  // Only the incomplete path needs these details. When they or the reason are missing or of the
  // wrong type, the whole batch is replaced by a failure.
  const object* details = object_member(*response, "incomplete_details");
  if (details == nullptr) {
    return common::unexpected(malformed("OpenAI incomplete details must be an object"));
  }
  const std::optional<std::string_view> reason = jsonio::string_member(*details, "reason");
  if (!reason) return common::unexpected(malformed("OpenAI incomplete reason must be text"));
  // Running out of output tokens is an ordinary incomplete end, not a failure. "content_filter"
  // and "safety" become refusals, and any other text, such as "other", becomes the retryable
  // failure from incomplete_end.
  if (*reason == "max_output_tokens") {
    out.emplace_back(E::Incomplete{});
  } else if (*reason == "content_filter" || *reason == "safety") {
    out.emplace_back(
        E::Failed{errors::Failure::refusal(stream_errors::refusal_reason(*reason, std::nullopt))});
  } else {
    out.emplace_back(E::Failed{incomplete_end(*reason)});
  }
  return out;
}

// Unlike openai_terminal, this accepts a frame without a response object and still yields a
// failure, with neither code nor message. Usage that can be read goes out ahead of the failure;
// usage that is malformed fails the call instead.
FeedResult Normalizer::openai_failed(const object& frame) {
  const object* response = object_member(frame, "response");
  service_tier_.observe(response ? response->if_contains("service_tier") : nullptr);
  Events out;
  std::optional<std::string> code;
  std::optional<std::string_view> message;
  if (response != nullptr) {
    auto snapshot = openai_usage_.update_responses(response->if_contains("usage"));
    if (!snapshot) return common::unexpected(malformed(std::move(snapshot.error())));
    if (*snapshot) {
      usage_ = **snapshot;
      out.emplace_back(E::Usage{**snapshot});
    }
    // The code comes from "code" alone here; the error's "type" is not used as a substitute as it
    // is in openai_error_event.
    if (const object* error = object_member(*response, "error")) {
      code = openai::error_code_text(error->if_contains("code"));
      message = jsonio::string_member(*error, "message");
    }
  }
  std::optional<std::string_view> code_view;
  if (code) code_view = *code;
  out.emplace_back(
      E::Failed{provider_stream_failure(masked_texts_, kDialect, code_view, message, std::nullopt)});
  return out;
}

FeedResult Normalizer::openai_refusal_delta(const object& frame) {
  auto index = openai::openai_index(frame, "output_index", "OpenAI output_index");
  if (!index) return common::unexpected(std::move(index.error()));
  auto item_id = openai::openai_identity(frame, "item_id", "OpenAI message item ID");
  if (!item_id) return common::unexpected(std::move(item_id.error()));
  Events out;
  // The binding step receives `out`, so any event it adds precedes the refusal text. It also needs
  // `item_id` intact, which is why the ID is moved only into the last event.
  if (auto bound = bind_openai_message_item(*index, *item_id, out, true); !bound) {
    return common::unexpected(std::move(bound.error()));
  }
  auto delta = optional_text(frame, "delta", "OpenAI refusal delta");
  if (!delta) return common::unexpected(std::move(delta.error()));
  // Set even when the delta is empty. From then on a completed terminal ends as a refusal failure.
  refusal_seen_ = true;
  out.emplace_back(E::ProviderRefusalDelta{*index, std::move(*item_id), std::move(*delta)});
  return out;
}

namespace {

// Address of one summary part: the two indexes together are the key into `summary_texts_`, and the
// item ID is what the binding at the output index is checked against.
struct SummaryPart {
  std::uint32_t output_index = 0;
  std::uint32_t summary_index = 0;
  std::string item_id;
};

Read<SummaryPart> read_summary_part(const object& frame) {
  auto index = openai::openai_index(frame, "output_index", "OpenAI reasoning output_index");
  if (!index) return common::unexpected(std::move(index.error()));
  auto summary = openai::openai_index(frame, "summary_index", "OpenAI reasoning summary_index");
  if (!summary) return common::unexpected(std::move(summary.error()));
  auto item_id = openai::openai_identity(frame, "item_id", "OpenAI reasoning item ID");
  if (!item_id) return common::unexpected(std::move(item_id.error()));
  return SummaryPart{*index, *summary, std::move(*item_id)};
}

}  // namespace

// Both reservations come before the append, so text is added only once its entry and its bytes
// have been granted. Deltas "Hel" and "lo" for the same pair of indexes leave "Hello", which
// openai_summary_done later compares with the final text.
Status Normalizer::append_summary_text(std::uint32_t output_index, std::uint32_t summary_index,
                                       std::string_view text) {
  if (auto entry = reserve_summary_entry(output_index, summary_index); !entry) return entry;
  if (auto bytes = reserve_summary_bytes(text.size()); !bytes) return bytes;
  summary_texts_[{output_index, summary_index}].append(text);
  return common::Ok{};
}

// Binds the item, holds the text, then emits it. An empty delta takes a separate path that checks
// for conflicts but changes nothing.
FeedResult Normalizer::openai_summary_delta(const object& frame) {
  auto part = read_summary_part(frame);
  if (!part) return common::unexpected(std::move(part.error()));
  auto delta = optional_text(frame, "delta", "OpenAI reasoning summary delta");
  if (!delta) return common::unexpected(std::move(delta.error()));
  Events out;
  if (delta->empty()) {
    // Nothing to show, but a part of another item at this index is still a
    // contract break; an unbound index stays unbound.
    auto bound = output_items_.find(part->output_index);
    // A hosted item at this index is a conflict whatever its ID. Any other bound item must match
    // in both kind and ID.
    if (hosted_items_.contains(part->output_index) ||
        (bound != output_items_.end() &&
         (bound->second.first != ProviderOutputItemKind::reasoning ||
          bound->second.second != part->item_id))) {
      return common::unexpected(malformed("OpenAI output item changed identity or type during streaming"));
    }
    return out;
  }
  auto bound = bind_openai_output_item(part->output_index, ProviderOutputItemKind::reasoning,
                                       part->item_id);
  if (!bound) return common::unexpected(std::move(bound.error()));
  // A true result makes the item's start go out ahead of its first delta; on later deltas the
  // start must not be repeated.
  if (*bound) {
    out.emplace_back(E::ProviderOutputItemStarted{part->output_index, ProviderOutputItemKind::reasoning,
                                                  part->item_id, std::nullopt, std::nullopt});
  }
  // The text is held before the event is built because the event moves the delta and the ID away.
  if (auto held = append_summary_text(part->output_index, part->summary_index, *delta); !held) {
    return common::unexpected(std::move(held.error()));
  }
  out.emplace_back(E::ReasoningSummaryDelta{part->output_index, part->summary_index,
                                            std::move(part->item_id), std::move(*delta)});
  return out;
}

// Emits the final text only if no text was streamed for this part. The item is bound first in
// either case, so a done event can also be what starts the item.
FeedResult Normalizer::openai_summary_done(const object& frame) {
  auto part = read_summary_part(frame);
  if (!part) return common::unexpected(std::move(part.error()));
  auto text = events::usage::require_string(frame, "text", "OpenAI reasoning summary text");
  if (!text) return common::unexpected(malformed(std::move(text.error())));
  Events out;
  auto bound = bind_openai_output_item(part->output_index, ProviderOutputItemKind::reasoning,
                                       part->item_id);
  if (!bound) return common::unexpected(std::move(bound.error()));
  if (*bound) {
    out.emplace_back(E::ProviderOutputItemStarted{part->output_index, ProviderOutputItemKind::reasoning,
                                                  part->item_id, std::nullopt, std::nullopt});
  }
  auto streamed = summary_texts_.find({part->output_index, part->summary_index});
  // An entry that exists but holds no text counts as not streamed.
  if (streamed != summary_texts_.end() && !streamed->second.empty()) {
    if (streamed->second != *text) {
      // The streamed text has already reached the client and stands.
      boost::json::object line;
      // Only the two lengths are recorded, not the summary text itself.
      line["event"] = "reasoning_summary_changed_at_done";
      line["streamed_bytes"] = static_cast<std::uint64_t>(streamed->second.size());
      line["final_bytes"] = static_cast<std::uint64_t>(text->size());
      diag::emit(line);
    }
    return out;
  }
  // `out` may still hold the item's start here, so it is returned instead of an empty batch.
  if (text->empty()) return out;
  // A summary sent only in its done event is emitted once, whole.
  if (auto held = append_summary_text(part->output_index, part->summary_index, *text); !held) {
    return common::unexpected(std::move(held.error()));
  }
  // The text is now held, so a repeated done event for this part finds it as streamed and emits no
  // second copy.
  out.emplace_back(E::ReasoningSummaryDelta{part->output_index, part->summary_index,
                                            std::move(part->item_id), std::move(*text)});
  return out;
}

}  // namespace dialects

/*
 * Turns the events of one response into chat-completion SSE frames. The factory builds the fixed
 * text around a delta once, and `chunk` and `text_chunk` then only splice the varying parts
 * between `chunk_prefix_` and `chunk_suffix_`. After `start`, `feed` shows an event to the
 * reasoning carrier first and then picks its frames by kind. The tool-call methods share
 * `started_calls_`, which also decides the finish reason. Usage, search text and sealed reasoning
 * are held back until `terminal` writes them in a fixed order before the done frame.
 */
#include "encode/chat_sse.h"

#include <utility>

#include <boost/json/array.hpp>

#include "common/saturating.h"
#include "encode/public_id.h"
#include "image_output/image.h"
#include "jsonio/compact_json.h"

namespace encode {

namespace {

using events::Event;
using events::EventKind;

FramesResult refuse(std::string_view message) { return common::unexpected(invalid_provider_stream(message)); }

// Gives the text as a JSON string literal, quotes included, because `chunk` pastes its finish
// reason in unescaped.
std::string quoted(std::string_view text) {
  std::string out;
  jsonio::append_json_string(out, text);
  return out;
}

}  // namespace

std::string chat_data(const boost::json::value& value) {
  std::string out = "data: ";
  jsonio::append_compact_json(out, value);
  out += "\n\n";
  return out;
}

// With 100 cached reads, 20 cache writes and `cached_includes_writes` set, this gives
// "cached_tokens" 120 and "cache_write_tokens" 20. Without the flag the first stays 100.
boost::json::value chat_input_details(const events::Usage& usage, bool always_cached) {
  boost::json::object details;
  std::optional<std::uint64_t> cached = usage.cached_input_tokens;
  // An unknown read count is taken as 0 here, so known writes under the flag still produce a
  // "cached_tokens" value.
  if (usage.cache_creation_input_tokens && usage.cached_includes_writes) {
    cached = common::saturating_add(usage.cached_input_tokens.value_or(0), *usage.cache_creation_input_tokens);
  }
  if (cached) {
    details["cached_tokens"] = *cached;
  } else if (always_cached) {
    details["cached_tokens"] = 0;
  }
  if (usage.cache_creation_input_tokens) details["cache_write_tokens"] = *usage.cache_creation_input_tokens;
  if (usage.cache_creation_1h_input_tokens) details["cache_write_1h_tokens"] = *usage.cache_creation_1h_input_tokens;
  // Null is possible only with `always_cached` off, since otherwise "cached_tokens" has been
  // written by now.
  if (details.empty()) return nullptr;
  return details;
}

// Builds the encoder with its id derived from `seed` and its frame text ready. The texts are
// computed here only, so a later change to the id, model or ignored parameters would not reach the
// frames.
ChatSseEncoder ChatSseEncoder::new_with_ignored(std::string_view seed, std::string model, std::int64_t created,
                                                bool include_usage, std::vector<std::string> ignored_parameters) {
  ChatSseEncoder e;
  e.id_ = stable_public_id("chatcmpl", seed);
  e.model_ = std::move(model);
  e.created_ = created;
  e.include_usage_ = include_usage;
  e.ignored_parameters_ = std::move(ignored_parameters);

  // `head_` is left as an open JSON object without its closing brace, so that both the choice
  // chunks and the usage chunk can continue it with their own "choices".
  e.head_ = "{\"id\":";
  jsonio::append_json_string(e.head_, e.id_);
  e.head_ += ",\"object\":\"chat.completion.chunk\",\"created\":";
  e.head_ += std::to_string(created);
  e.head_ += ",\"model\":";
  jsonio::append_json_string(e.head_, e.model_);
  e.chunk_prefix_ = "data: " + e.head_ + ",\"choices\":[{\"index\":0,\"delta\":";
  e.chunk_suffix_ = "}]";
  // The ignored parameters sit in the suffix, so they go out with every chunk that has a choice.
  // The usage chunk is built from `head_` and does not carry them.
  if (!e.ignored_parameters_.empty()) {
    e.chunk_suffix_ += ",\"x-tessaline-ignored-parameters\":[";
    for (std::size_t i = 0; i < e.ignored_parameters_.size(); ++i) {
      if (i != 0) e.chunk_suffix_ += ',';
      jsonio::append_json_string(e.chunk_suffix_, e.ignored_parameters_[i]);
    }
    e.chunk_suffix_ += ']';
  }
  // This brace closes the object opened in `head_`, and the blank line ends the SSE event.
  e.chunk_suffix_ += "}\n\n";
  return e;
}

// Collected text is dropped with the old annotator, because citations are computed from the text
// fed while the current one is set.
void ChatSseEncoder::set_web_search(std::shared_ptr<const ChatWebSearchAnnotator> annotator) {
  web_search_ = std::move(annotator);
  web_search_text_.clear();
}

void ChatSseEncoder::set_tool_search(std::shared_ptr<const UsageCounter> rounds) { tool_search_ = std::move(rounds); }

std::string ChatSseEncoder::chunk(std::string_view delta_json, std::string_view finish_json,
                                  std::string_view logprobs_json) const {
  std::string out;
  // The two literal keys added below take 29 bytes, so the extra 32 let the frame be built in one
  // allocation.
  out.reserve(chunk_prefix_.size() + delta_json.size() + finish_json.size() + logprobs_json.size() +
              chunk_suffix_.size() + 32);
  out += chunk_prefix_;
  out += delta_json;
  out += ",\"finish_reason\":";
  out += finish_json;
  out += ",\"logprobs\":";
  out += logprobs_json;
  out += chunk_suffix_;
  return out;
}

// Writes the one-member delta straight into the frame, without a JSON object in between. Escaping
// can make the text longer than reserved, in which case the string simply grows.
std::string ChatSseEncoder::text_chunk(std::string_view key, std::string_view text) const {
  std::string out;
  out.reserve(chunk_prefix_.size() + key.size() + text.size() + chunk_suffix_.size() + 64);
  out += chunk_prefix_;
  out += '{';
  jsonio::append_json_string(out, key);
  out += ':';
  jsonio::append_json_string(out, text);
  out += "},\"finish_reason\":null,\"logprobs\":null";
  out += chunk_suffix_;
  return out;
}

// An absent finish reason or absent logprobs becomes a literal null, so both keys are present in
// the chunk either way.
std::string ChatSseEncoder::chunk_with_logprobs(const boost::json::object& delta,
                                                std::optional<std::string_view> finish_reason,
                                                const std::optional<logprobs::ChoiceLogprobs>& logprobs) const {
  std::string delta_json = jsonio::compact_json(delta);
  std::string finish_json = finish_reason ? quoted(*finish_reason) : std::string("null");
  std::string logprobs_json = logprobs ? jsonio::compact_json(logprobs::to_json(*logprobs)) : std::string("null");
  return chunk(delta_json, finish_json, logprobs_json);
}

std::string ChatSseEncoder::usage_chunk() const {
  // `feed` keeps only usage that has both input and output counts, so the zero defaults for those
  // two matter only when nothing was kept.
  const events::Usage u = kept_usage_.value_or(events::Usage{});
  boost::json::object usage;
  usage["prompt_tokens"] = u.input_tokens.value_or(0);
  usage["completion_tokens"] = u.output_tokens.value_or(0);
  usage["total_tokens"] = common::saturating_add(u.input_tokens.value_or(0), u.output_tokens.value_or(0));
  // Asking for the cached count in any case makes this an object, never null, in the streamed
  // usage.
  usage["prompt_tokens_details"] = chat_input_details(u, true);
  usage["completion_tokens_details"] = boost::json::object{{"reasoning_tokens", u.reasoning_tokens.value_or(0)}};
  auto unreported = u.unreported_token_details();
  if (!unreported.empty()) {
    boost::json::array names;
    for (std::string_view n : unreported) names.emplace_back(n);
    usage["unreported_token_details"] = std::move(names);
  }
  // The annotators edit the finished object in place, so they run after the token counts are
  // written and before it is serialized.
  if (web_search_) web_search_->annotate_usage_details(usage);
  if (tool_search_) tool_search_->annotate(usage);

  // The choices array is empty and `chunk_suffix_` is not used, so the closing brace of `head_`
  // has to be added by hand below.
  std::string out = "data: " + head_ + ",\"choices\":[],\"usage\":";
  jsonio::append_compact_json(out, usage);
  out += "}\n\n";
  return out;
}

FramesResult ChatSseEncoder::start() {
  if (started_) return refuse("Chat stream was started more than once.");
  started_ = true;
  return Frames{chunk("{\"role\":\"assistant\"}")};
}

// With display off the event never reaches the joiner. Otherwise the joiner decides whether there
// is text to show, and no text means no frame.
void ChatSseEncoder::displayed_reasoning(const Event& event, Frames& out) {
  if (!display_reasoning_) return;
  std::optional<std::string> text = reasoning_joiner_.delta(event, expose_reasoning_content_);
  if (text) out.push_back(text_chunk("reasoning", *text));
}

// Checks the call order, lets the carrier and the search text take note of the event, and only
// then chooses frames. Usage is stored without a frame, while tool calls and terminals return the
// result of their own method.
FramesResult ChatSseEncoder::feed(const Event& event) {
  if (!started_) return refuse("Chat stream must be started before provider events.");
  if (finished_) return refuse("Chat stream received an event after its terminal.");
  // This must come before the dispatch: the tool methods rely on the carrier having checked starts
  // and completions, and `terminal` asks it for a candidate that covers the terminal event too.
  if (auto seen = carrier_.observe(event); !seen) return common::unexpected(std::move(seen).error());
  // The text is gathered only while an annotator is set. Refusal text is left out, so citations
  // are looked up in the answer text alone.
  if (web_search_) {
    if (const auto* e = event.get_if<Event::TextDelta>()) web_search_text_ += e->text;
    if (const auto* e = event.get_if<Event::ProviderTextDelta>()) web_search_text_ += e->text;
  }

  Frames out;
  switch (event.kind()) {
    // These kinds have no chat frame, but the carrier has already observed them above.
    case EventKind::gemini_thought_part:
    case EventKind::provider_output_item_started:
    case EventKind::provider_output_item_completed:
    case EventKind::thinking_signature:
    case EventKind::redacted_thinking:
    case EventKind::encrypted_reasoning:
    case EventKind::provider_text_annotation:
    case EventKind::text_block_started:
    case EventKind::citation_delta:
    case EventKind::safeguard_results:
      break;
    case EventKind::text_delta:
      out.push_back(text_chunk("content", event.get_if<Event::TextDelta>()->text));
      break;
    case EventKind::provider_text_delta:
      out.push_back(text_chunk("content", event.get_if<Event::ProviderTextDelta>()->text));
      break;
    case EventKind::refusal_delta:
      out.push_back(text_chunk("refusal", event.get_if<Event::RefusalDelta>()->text));
      break;
    case EventKind::provider_refusal_delta:
      out.push_back(text_chunk("refusal", event.get_if<Event::ProviderRefusalDelta>()->text));
      break;
    case EventKind::image: {
      boost::json::array images;
      images.push_back(image_output::chat_image_value(event.get_if<Event::Image>()->url));
      out.push_back(chunk(jsonio::compact_json(boost::json::object{{"images", std::move(images)}})));
      break;
    }
    case EventKind::choice_logprobs_delta: {
      const auto& lp = event.get_if<Event::ChoiceLogprobsDelta>()->delta.logprobs;
      // Logprobs travel in a chunk of their own with an empty delta, apart from the text they
      // belong to.
      out.push_back(chunk("{}", "null", lp ? jsonio::compact_json(logprobs::to_json(*lp)) : std::string("null")));
      break;
    }
    case EventKind::provider_responses_logprobs:
      return refuse("Responses probability events require the Responses encoder");
    case EventKind::reasoning_summary_delta:
    case EventKind::thinking_delta:
    case EventKind::reasoning_text_delta:
      displayed_reasoning(event, out);
      break;
    case EventKind::reasoning_content_delta: {
      const auto& text = event.get_if<Event::ReasoningContentDelta>()->text;
      // Exposed text goes out unchanged under "reasoning_content". Hidden or empty text takes the
      // display path instead, where it may appear under "reasoning", so one event does not produce
      // both.
      if (expose_reasoning_content_ && !text.empty()) {
        out.push_back(text_chunk("reasoning_content", text));
      } else {
        displayed_reasoning(event, out);
      }
      break;
    }
    case EventKind::tool_call_started:
      return tool_started(*event.get_if<Event::ToolCallStarted>());
    case EventKind::tool_arguments_delta:
      return tool_arguments(*event.get_if<Event::ToolArgumentsDelta>());
    case EventKind::tool_call_completed:
      return tool_completed(*event.get_if<Event::ToolCallCompleted>());
    case EventKind::server_tool_use_started:
    case EventKind::server_tool_arguments_delta:
    case EventKind::server_tool_use_completed:
    case EventKind::server_tool_result:
      return refuse("Chat cannot represent a provider server tool.");
    case EventKind::hosted_tool_item_started:
    case EventKind::hosted_tool_item_progress:
    case EventKind::hosted_tool_item_completed:
      return refuse("Chat cannot represent a provider-hosted Responses tool item.");
    case EventKind::usage: {
      const events::Usage& u = event.get_if<Event::Usage>()->usage;
      // A later complete report replaces the earlier one. A report lacking either count is
      // ignored, so input 10 and output 5 survive a following report with output only.
      if (u.input_tokens && u.output_tokens) kept_usage_ = u;
      break;
    }
    case EventKind::completed:
    case EventKind::incomplete:
    case EventKind::stop_sequence_matched:
    case EventKind::paused_turn:
      return terminal(event);
    case EventKind::failed:
      return failure_terminal(event.get_if<Event::Failed>()->failure);
  }
  return out;
}

// Announces a call with its id, its name and an empty input or argument string. Later fragments
// carry only the position, so a client must take the id and name from this chunk.
FramesResult ChatSseEncoder::tool_started(const Event::ToolCallStarted& e) {
  // The carrier has refused an index started twice, so this adds a call.
  const auto position = static_cast<std::uint32_t>(started_calls_.size());
  // The position was taken from the map's size before this insertion: provider indexes 3 and 7,
  // started in that order, become 0 and 1.
  started_calls_[e.index] = StartedCall{position, e.custom, {}};
  boost::json::object entry;
  entry["index"] = position;
  entry["id"] = e.call_id;
  if (e.custom) {
    entry["type"] = "custom";
    entry["custom"] = boost::json::object{{"name", e.name}, {"input", ""}};
  } else {
    entry["type"] = "function";
    entry["function"] = boost::json::object{{"name", e.name}, {"arguments", ""}};
  }
  boost::json::object delta;
  delta["tool_calls"] = boost::json::array{std::move(entry)};
  return Frames{chunk(jsonio::compact_json(delta))};
}

// Sends one fragment and also appends it to the call's record, which `tool_completed` later
// compares with the full arguments.
FramesResult ChatSseEncoder::tool_arguments(const Event::ToolArgumentsDelta& e) {
  auto it = started_calls_.find(e.index);
  if (it == started_calls_.end()) return refuse("Chat tool arguments arrived before tool-call start.");
  it->second.streamed_arguments += e.text;
  // The delta is assembled as text. For position 0 and the fragment 12 of a function call it reads
  // {"tool_calls":[{"index":0,"function":{"arguments":"12"}}]}.
  std::string delta = "{\"tool_calls\":[{\"index\":" + std::to_string(it->second.position);
  delta += it->second.custom ? ",\"custom\":{\"input\":" : ",\"function\":{\"arguments\":";
  jsonio::append_json_string(delta, e.text);
  delta += "}}]}";
  return Frames{chunk(delta)};
}

// Checks a finished call against what was streamed and adds no frame. The comparison is byte for
// byte: fragments {"a": and 1} match {"a":1}, but the same JSON with an extra space is refused.
FramesResult ChatSseEncoder::tool_completed(const Event::ToolCallCompleted& e) {
  // The carrier has already matched the completion to its start.
  auto it = started_calls_.find(e.index);
  if (it == started_calls_.end()) return refuse("Chat tool completion changed streamed identity or bytes.");
  if (it->second.custom != e.call.custom) return refuse("Chat tool completion changed its custom tool kind.");
  if (it->second.streamed_arguments != e.call.arguments) {
    return refuse("Chat tool completion changed streamed identity or bytes.");
  }
  // Chat carries arguments only as the streamed fragments.
  return Frames{};
}

// Writes the closing frames in order: sealed reasoning, annotations, finish reason, usage, done. A
// refusal on the way returns none of them.
FramesResult ChatSseEncoder::terminal(const Event& event) {
  // Set before anything can fail, so the stream counts as finished even if the sealed reasoning is
  // refused below.
  finished_ = true;
  const EventKind kind = event.kind();
  // An incomplete response reports "length" even if calls were started. For the other terminals a
  // single started call is enough for "tool_calls".
  std::string_view finish = kind == EventKind::incomplete ? "length"
                            : started_calls_.empty()      ? "stop"
                                                          : "tool_calls";
  Frames out;
  // Incomplete and paused responses skip this step, so they end without sealed reasoning and
  // without asking for a candidate.
  if (kind == EventKind::completed || kind == EventKind::stop_sequence_matched) {
    auto candidate = carrier_.candidate();
    if (!candidate) return common::unexpected(std::move(candidate).error());
    // When reasoning content is exposed, its text has already gone out as deltas, so no sealed
    // form is added. Otherwise a candidate without sealed text is an error rather than a silent
    // omission.
    if (candidate->has_value() && !expose_reasoning_content_) {
      if (!sealed_reasoning_content_) return refuse("Chat reasoning content was not sealed by the gateway authority.");
      out.push_back(text_chunk("reasoning_content", *sealed_reasoning_content_));
    }
  }
  if (web_search_) {
    // Citations need the whole text, so they are computed here and sent ahead of the chunk that
    // carries the finish reason.
    boost::json::array annotations = web_search_->url_citations(web_search_text_);
    if (!annotations.empty()) {
      out.push_back(chunk(jsonio::compact_json(boost::json::object{{"annotations", std::move(annotations)}})));
    }
  }
  out.push_back(chunk("{}", quoted(finish)));
  // Without a kept report the usage chunk is left out, even when usage was requested.
  if (include_usage_ && kept_usage_) out.push_back(usage_chunk());
  out.emplace_back(kChatDoneFrame);
  return out;
}

// Ends the stream with the public error body as a plain data frame instead of a chunk. No finish
// reason, usage or annotations follow, only the done frame.
FramesResult ChatSseEncoder::failure_terminal(const errors::Failure& failure) {
  finished_ = true;
  return Frames{chat_data(failure.public_error().json_body()), std::string(kChatDoneFrame)};
}

}  // namespace encode

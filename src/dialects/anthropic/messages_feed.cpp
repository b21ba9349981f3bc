// The Anthropic messages feed: reads one server-sent event, routes it by its
// event type, keeps the usage counts the stream reports, and ends the stream
// at `message_stop` by its stop reason. Content blocks are in
// messages_blocks.cpp.

#include "dialects/anthropic/cache_write/hour_subset.h"
#include "dialects/normalizer.h"
#include "dialects/responses_logprobs/records.h"
#include "events/usage/readers.h"
#include "jsonio/access.h"
#include "jsonio/scratch.h"

namespace dialects {

namespace {

using boost::json::object;
using boost::json::value;
using E = events::Event;
namespace usage_readers = events::usage;

// Null stands both for a missing key and for a value that is not an object, so callers test once
// and report one error for the two cases.
const object* object_member(const object& o, std::string_view key) {
  const value* v = o.if_contains(key);
  return v == nullptr ? nullptr : v->if_object();
}

// Reads a count and turns a reader error into this feed's malformed failure. Success can still
// hold an empty optional, so callers check the Read first and then the count inside it.
Read<std::optional<std::uint64_t>> count(const object& usage, std::string_view key,
                                         std::string_view label) {
  auto read = usage_readers::count_if_present(usage, key, label);
  if (!read) return common::unexpected(malformed(std::move(read.error())));
  return *read;
}

// Keeps a running count from going down: held 7 and reported 5 gives 7, held 7 and reported 9
// gives 9. A missing report leaves the held count alone, and two missing ones stay none.
std::optional<std::uint64_t> larger(std::optional<std::uint64_t> held,
                                    std::optional<std::uint64_t> reported) {
  if (!reported) return held;
  if (!held) return reported;
  return std::max(*held, *reported);
}

// An absent stop reason compares unequal to both strings, so it is not a truncation.
bool is_truncation(const std::optional<std::string>& stop) {
  return stop == "max_tokens" || stop == "model_context_window_exceeded";
}

// The stop reasons a stream without a refusal may end with.
bool is_recognized(const std::optional<std::string>& stop) {
  return stop == "end_turn" || stop == "tool_use" || stop == "pause_turn" ||
         stop == "stop_sequence" || stop == "refusal" || is_truncation(stop);
}

// Stops under which a tool that streamed no arguments really takes none.
bool vouches_for_empty_input(const std::optional<std::string>& stop) {
  return stop == "stop_sequence" || stop == "pause_turn" || stop == "end_turn" || stop == "tool_use";
}

void append(Events& out, Events&& more) {
  for (auto& ev : more) out.push_back(std::move(ev));
}

}  // namespace

// Parses one frame and hands the object to the handler for its type. The handlers share
// `anthropic_`, `stop_reason_`, `refusal_seen_` and `tools_`, so frames must be fed in stream
// order: the counts and the stop reason gathered by the earlier ones decide what `message_stop`
// emits.
FeedResult Normalizer::feed_anthropic(const sse::SseEvent& frame) {
  // The frame's values die with this call; nothing kept points into them.
  const jsonio::ScratchScope scratch;
  auto parsed = parse_object(frame.data, scratch.storage());
  if (!parsed) return common::unexpected(std::move(parsed.error()));
  const object& obj = *parsed;
  std::string_view type;
  // The payload's own type wins; the SSE event name is consulted only when the payload has no text
  // type. With neither, the type stays empty and ends in the unsupported-event error below.
  if (auto t = jsonio::string_member(obj, "type")) {
    type = *t;
  } else if (frame.event) {
    type = *frame.event;
  }

  if (type == "content_block_delta") return anthropic_block_delta(obj);
  if (type == "content_block_start") return anthropic_block_start(obj);
  if (type == "content_block_stop") return anthropic_block_stop(obj);
  if (type == "ping") return Events{};
  if (type == "message_start") return anthropic_message_start(obj);
  if (type == "message_delta") return anthropic_message_delta(obj);
  if (type == "message_stop") return anthropic_message_stop();
  if (type == "error") {
    // Both texts are optional: an error frame without an error object still yields a Failed event,
    // just with less to say.
    std::optional<std::string_view> error_type, message;
    if (const object* error = object_member(obj, "error")) {
      error_type = jsonio::string_member(*error, "type");
      message = jsonio::string_member(*error, "message");
    }
    Events out;
    // A failure the provider declares travels as an event in a successful result, while a frame
    // this feed cannot accept is returned as an error.
    out.emplace_back(E::Failed{provider_stream_failure(masked_texts_, "anthropic_messages", error_type,
                                                       message, std::nullopt)});
    return out;
  }
  return common::unexpected(malformed("Anthropic stream emitted an unsupported event (type " +
                                      bounded_wire_token(type) + ")"));
}

// Builds the reported usage from the held counts without changing them, so the start, delta and
// stop handlers can each call it again on the latest state.
Read<events::Usage> Normalizer::anthropic_usage() const {
  const anthropic::MessagesFeedState& held = anthropic_;
  events::Usage usage;
  if (held.input_tokens) {
    // The held input count leaves out cached tokens, so the reported total adds them back: 10
    // uncached, 200 read from cache and 30 written to it give 240. Without a held input count no
    // total is written, even if cache counts are known.
    auto total = usage_readers::bounded_ledger_sum(*held.input_tokens, held.cache_read_input_tokens,
                                                   held.cache_creation_input_tokens.value_or(0), 3,
                                                   "Anthropic input");
    if (!total) return common::unexpected(malformed(std::move(total.error())));
    usage.input_tokens = *total;
  }
  usage.output_tokens = held.output_tokens;
  usage.cached_input_tokens = held.cache_read_input_tokens;
  usage.cache_creation_input_tokens = held.cache_creation_input_tokens;
  // The one-hour count is part of the cache-creation total, so it is passed on only when that
  // total is present and above zero.
  if (held.cache_creation_1h_input_tokens && held.cache_creation_input_tokens.value_or(0) != 0) {
    usage.cache_creation_1h_input_tokens = held.cache_creation_1h_input_tokens;
  }
  return usage;
}

// Sets the opening counts and emits them as the first usage. The input and cache counts are
// assigned outright rather than merged, unlike in `anthropic_message_delta`; only the output count
// goes through `larger`.
FeedResult Normalizer::anthropic_message_start(const object& frame) {
  const object* message = object_member(frame, "message");
  if (message == nullptr) {
    return common::unexpected(malformed("Anthropic message_start.message must be an object"));
  }
  const object* usage = object_member(*message, "usage");
  if (usage == nullptr) {
    return common::unexpected(malformed("Anthropic message_start.usage must be an object"));
  }
  anthropic::MessagesFeedState& held = anthropic_;
  auto input = count(*usage, "input_tokens", "Anthropic usage");
  if (!input) return common::unexpected(std::move(input.error()));
  held.input_tokens = *input;
  auto cache_read = usage_readers::count_or_zero(*usage);
  if (!cache_read) return common::unexpected(malformed(std::move(cache_read.error())));
  held.cache_read_input_tokens = *cache_read;
  auto cache_creation =
      count(*usage, "cache_creation_input_tokens", "Anthropic cache_creation_input_tokens");
  if (!cache_creation) return common::unexpected(std::move(cache_creation.error()));
  held.cache_creation_input_tokens.reset();
  // Once an input count is known, a missing cache-creation count means zero: input 12 with no
  // creation count holds 0. With neither reported it stays none, which keeps "not reported" apart
  // from "zero".
  if (*cache_creation || held.input_tokens) held.cache_creation_input_tokens = cache_creation->value_or(0);
  auto one_hour =
      anthropic::cache_write::hour_subset(*usage, held.cache_creation_input_tokens.value_or(0));
  if (!one_hour) return common::unexpected(std::move(one_hour.error()));
  held.cache_creation_1h_input_tokens = *one_hour;
  auto output = count(*usage, "output_tokens", "Anthropic usage");
  if (!output) return common::unexpected(std::move(output.error()));
  held.output_tokens = larger(held.output_tokens, *output);

  auto snapshot = anthropic_usage();
  if (!snapshot) return common::unexpected(std::move(snapshot.error()));
  // Copied before the snapshot is moved into the event; swapping the two would store a moved-from
  // value.
  usage_ = *snapshot;
  Events out;
  out.emplace_back(E::Usage{std::move(*snapshot)});
  return out;
}

// Merges the later counts into the held ones and records the stop reason. The usage goes into
// `usage_` without an event of its own; `anthropic_message_stop` emits the final figures.
FeedResult Normalizer::anthropic_message_delta(const object& frame) {
  const object* delta = object_member(frame, "delta");
  if (delta == nullptr) return common::unexpected(malformed("Anthropic message delta must be an object"));
  // A delta without a text stop reason leaves an earlier one in place.
  if (auto stop = jsonio::string_member(*delta, "stop_reason")) stop_reason_ = std::string(*stop);

  Events out;
  if (const value* safeguard = delta->if_contains("safeguard_results")) {
    // Every JSON value can be written, so measuring never fails here.
    const auto size = responses_logprobs::records_retained_bytes(*safeguard);
    // The size is charged to the tool byte allowance before the copy is made, so results over the
    // limit are refused without being duplicated first.
    if (auto held = reserve_tool_bytes(size.bytes); !held) {
      return common::unexpected(std::move(held.error()));
    }
    // Copied out of the frame's scratch storage: the event outlives it.
    out.emplace_back(E::SafeguardResults{boost::json::value(*safeguard, boost::json::storage_ptr())});
  }

  const object* usage = object_member(frame, "usage");
  if (usage == nullptr) {
    return common::unexpected(malformed("Anthropic message_delta.usage must be an object"));
  }
  anthropic::MessagesFeedState& held = anthropic_;
  auto output = count(*usage, "output_tokens", "Anthropic usage");
  if (!output) return common::unexpected(std::move(output.error()));
  held.output_tokens = larger(held.output_tokens, *output);
  auto input = count(*usage, "input_tokens", "Anthropic message_delta");
  if (!input) return common::unexpected(std::move(input.error()));
  // Input and output only grow, but the two cache counts below are replaced by whatever value is
  // present, even a smaller one. An absent cache count keeps the held value.
  held.input_tokens = larger(held.input_tokens, *input);
  auto cache_read = count(*usage, "cache_read_input_tokens", "Anthropic message_delta");
  if (!cache_read) return common::unexpected(std::move(cache_read.error()));
  if (*cache_read) held.cache_read_input_tokens = **cache_read;
  auto cache_creation = count(*usage, "cache_creation_input_tokens", "Anthropic message_delta");
  if (!cache_creation) return common::unexpected(std::move(cache_creation.error()));
  // Remembered so the code below can tell whether this frame changed the total that the one-hour
  // split belongs to.
  const std::optional<std::uint64_t> total_before = held.cache_creation_input_tokens;
  if (*cache_creation) held.cache_creation_input_tokens = *cache_creation;
  if (!held.cache_creation_input_tokens && held.input_tokens) held.cache_creation_input_tokens = 0;

  // With a total of 100 and a split of 40 held, a frame giving 150 and no split drops the 40,
  // while one repeating 100 keeps it. A frame that brings its own split replaces the held one.
  if (usage->contains("cache_creation")) {
    auto one_hour =
        anthropic::cache_write::hour_subset(*usage, held.cache_creation_input_tokens.value_or(0));
    if (!one_hour) return common::unexpected(std::move(one_hour.error()));
    held.cache_creation_1h_input_tokens = *one_hour;
  } else if (held.cache_creation_input_tokens != total_before) {
    // The split reported earlier belongs to another total.
    held.cache_creation_1h_input_tokens.reset();
  }
  auto snapshot = anthropic_usage();
  if (!snapshot) return common::unexpected(std::move(snapshot.error()));
  usage_ = std::move(*snapshot);

  // The flag limits this to one empty refusal delta, however many message deltas follow, and it
  // also steers the terminal event in `anthropic_message_stop`.
  if (stop_reason_ == "refusal" && !refusal_seen_) {
    refusal_seen_ = true;
    out.emplace_back(E::RefusalDelta{""});
  }
  return out;
}

// Ends the stream in a fixed order: a deferred failure first, then the events of the open tools,
// the final usage, and one terminal event.
FeedResult Normalizer::anthropic_message_stop() {
  const bool truncation = is_truncation(stop_reason_);
  // A missing or unknown stop reason ends as usage followed by a failure, and open tools are not
  // finished. A refusal already seen makes the stop reason irrelevant here.
  if (!refusal_seen_ && !is_recognized(stop_reason_)) {
    auto usage = anthropic_usage();
    if (!usage) return common::unexpected(std::move(usage.error()));
    Events out;
    out.emplace_back(E::Usage{std::move(*usage)});
    out.emplace_back(E::Failed{malformed("Anthropic stream ended without a recognized stop reason")});
    return out;
  }
  // Taken out by exchange, so the held failure is cleared whether it is returned or dropped in
  // favour of a truncation.
  std::optional<errors::Failure> deferred = std::exchange(deferred_failure_, std::nullopt);
  // A truncated stream explains the broken tool call; the truncation wins.
  if (deferred && !truncation) return common::unexpected(std::move(*deferred));

  // After a refusal or a truncation, empty arguments may only mean the call was cut off. Such
  // calls are marked finished before the finishing step below, so they are not taken for calls
  // that need no input. Custom tools are left as they are.
  if (refusal_seen_ || !vouches_for_empty_input(stop_reason_)) {
    for (auto& [index, tool] : tools_) {
      if (!tool.custom && tool.arguments.empty()) tool.finished = true;
    }
  }
  Events out;
  auto finished = truncation ? finish_open_tools_truncated(tools_) : finish_open_tools(tools_);
  if (!finished) return finished;
  append(out, std::move(*finished));
  auto usage = anthropic_usage();
  if (!usage) return common::unexpected(std::move(usage.error()));
  out.emplace_back(E::Usage{std::move(*usage)});

  // The order of these tests is the precedence. A refusal seen earlier fails the stream even if
  // the stop reason is "max_tokens", and a dropped cut call turns an otherwise completed answer
  // into an incomplete one.
  if (refusal_seen_ || stop_reason_ == "refusal") {
    out.emplace_back(E::Failed{refusal_failure()});
  } else if (truncation) {
    out.emplace_back(E::Incomplete{});
  } else if (stop_reason_ == "pause_turn") {
    out.emplace_back(E::PausedTurn{});
  } else if (cut_call_dropped_) {
    out.emplace_back(E::Incomplete{});
  } else {
    out.emplace_back(E::Completed{});
  }
  return out;
}

}  // namespace dialects

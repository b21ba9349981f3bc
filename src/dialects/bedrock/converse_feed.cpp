// The Bedrock converse-stream feed: one AWS event-stream message at a time,
// named by its event or exception type. Exceptions end the stream as failed
// events; `messageStop` records the stop reason and the `metadata` message
// after it carries the usage and decides the terminal. Content blocks are in
// converse_blocks.cpp.

#include <array>

#include "dialects/bedrock/exception_detail.h"
#include "dialects/normalizer.h"
#include "events/usage/readers.h"
#include "stream_errors/classify.h"

namespace dialects {

namespace {

using boost::json::object;
using boost::json::value;
using E = events::Event;
using errors::FailureClass;
namespace usage_readers = events::usage;

// How one exception type is reported: its wire name, the fixed message, the failure class and
// whether the payload's own text is attached.
struct ExceptionShape {
  std::string_view name;
  std::string_view message;
  FailureClass failure_class;
  // When false, the payload is not read for detail and the failure carries the fixed message
  // alone, as for "validationException".
  bool with_detail;
};

constexpr std::array<ExceptionShape, 6> kExceptions = {{
    {"throttlingException", "provider throttled the request", FailureClass::throttled, true},
    {"validationException", "provider rejected the request", FailureClass::invalid_request, false},
    {"modelTimeoutException", "provider request timed out", FailureClass::timeout, true},
    {"internalServerException", "provider stream failed", FailureClass::provider_internal, true},
    {"modelStreamErrorException", "provider stream failed", FailureClass::provider_internal, true},
    {"serviceUnavailableException", "provider stream failed", FailureClass::provider_internal, true},
}};

// Null means the name is an ordinary event and not an exception. A returned pointer refers to the
// constant table and stays valid.
const ExceptionShape* exception_shape(std::string_view name) {
  for (const ExceptionShape& shape : kExceptions) {
    if (shape.name == name) return &shape;
  }
  return nullptr;
}

// An optional cache count: absent or null is none.
Read<std::optional<std::uint64_t>> cache_count(const object& usage, std::string_view key) {
  const value* v = usage.if_contains(key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
  if (auto n = usage_readers::as_count(*v)) return std::optional<std::uint64_t>(*n);
  return common::unexpected(malformed("Bedrock " + std::string(key) + " must be a non-negative integer"));
}

// Absence gives an empty optional inside a successful Read; a bad value becomes a malformed
// failure.
Read<std::optional<std::uint64_t>> count(const object& usage, std::string_view key) {
  auto read = usage_readers::count_if_present(usage, key, "Bedrock usage");
  if (!read) return common::unexpected(malformed(std::move(read.error())));
  return *read;
}

// Turns one complete usage object into the reported usage. The first bad count fails the whole
// read, so no partly filled usage gets out.
Read<events::Usage> read_usage(const object& usage) {
  auto input = count(usage, "inputTokens");
  if (!input) return common::unexpected(std::move(input.error()));
  auto output = count(usage, "outputTokens");
  if (!output) return common::unexpected(std::move(output.error()));
  auto cache_read = cache_count(usage, "cacheReadInputTokens");
  if (!cache_read) return common::unexpected(std::move(cache_read.error()));
  auto cache_write = cache_count(usage, "cacheWriteInputTokens");
  if (!cache_write) return common::unexpected(std::move(cache_write.error()));

  events::Usage out;
  if (*input) {
    // The input total includes cached tokens: 10 input, 200 cache read and 30 cache write give
    // 240. A missing cache count adds zero, but without an input count no total is written.
    auto total = usage_readers::bounded_ledger_sum(**input, cache_read->value_or(0),
                                                   cache_write->value_or(0), 3, "Bedrock input");
    if (!total) return common::unexpected(malformed(std::move(total.error())));
    out.input_tokens = *total;
  }
  out.output_tokens = *output;
  // An absent read count is reported as zero, while an absent write count below stays none.
  out.cached_input_tokens = cache_read->value_or(0);
  out.cache_creation_input_tokens = *cache_write;
  // The one-hour part is checked against the write total, taken as zero when the provider sent
  // none.
  auto one_hour = usage_readers::bedrock_cache_hour_subset(usage, cache_write->value_or(0));
  if (!one_hour) return common::unexpected(malformed(std::move(one_hour.error())));
  out.cache_creation_1h_input_tokens = *one_hour;
  return out;
}

bool is_truncation(std::string_view stop) {
  return stop == "max_tokens" || stop == "model_context_window_exceeded";
}

// Only these stops let `bedrock_metadata` complete the waiting calls that have no arguments and
// end the stream as completed.
bool is_clean_stop(std::string_view stop) {
  return stop == "end_turn" || stop == "tool_use" || stop == "stop_sequence";
}

errors::Failure incomplete_tool_call() {
  return errors::Failure::make(FailureClass::malformed_response,
                               "provider stream ended with an incomplete tool call");
}

}  // namespace

// Checks exceptions before anything else, then parses the body and routes it. A `messageStop` only
// stores its reason; the terminal event waits for the `metadata` message, which must therefore
// come after it.
FeedResult Normalizer::feed_bedrock(const sse::SseEvent& frame) {
  const std::string_view name = frame.event ? std::string_view(*frame.event) : std::string_view();
  if (const ExceptionShape* shape = exception_shape(name)) {
    errors::Failure failure = errors::Failure::make(shape->failure_class, std::string(shape->message));
    if (shape->with_detail) failure.provider_detail = bedrock::bedrock_exception_detail(frame.data);
    Events out;
    out.emplace_back(E::Failed{std::move(failure)});
    return out;
  }
  // Accepted before parsing, so the body of this event is not looked at.
  if (name == "messageStart") return Events{};
  const bool known = name == "contentBlockDelta" || name == "contentBlockStart" ||
                     name == "contentBlockStop" || name == "messageStop" || name == "metadata";
  // Unknown names are refused before the body is parsed, so the error names the event even if its
  // payload is unreadable.
  if (!known) {
    return common::unexpected(malformed("Bedrock stream emitted an unsupported event (type " +
                                        bounded_wire_token(name) + ")"));
  }
  auto parsed = parse_object(frame.data);
  if (!parsed) return common::unexpected(std::move(parsed.error()));
  if (name == "contentBlockDelta") return bedrock_block_delta(*parsed);
  if (name == "contentBlockStart") return bedrock_block_start(*parsed);
  if (name == "contentBlockStop") return bedrock_block_stop(*parsed);
  if (name == "metadata") return bedrock_metadata(*parsed);
  // Only `messageStop` is left once the other known names have returned.
  auto stop = usage_readers::require_string(*parsed, "stopReason", "Bedrock stopReason");
  if (!stop) return common::unexpected(malformed(std::move(stop.error())));
  stop_reason_ = std::move(*stop);
  return Events{};
}

// Emits the usage first, then settles the open tool calls and ends with one terminal event. Each
// failure after the usage is an event too, so the counts are delivered even when the stream fails.
FeedResult Normalizer::bedrock_metadata(const object& payload) {
  const value* usage_value = payload.if_contains("usage");
  if (usage_value == nullptr || !usage_value->is_object()) {
    return common::unexpected(malformed("Bedrock metadata.usage must be an object"));
  }
  auto usage = read_usage(usage_value->get_object());
  if (!usage) return common::unexpected(std::move(usage.error()));
  Events out;
  out.emplace_back(E::Usage{std::move(*usage)});

  // Without a stop reason this is usage alone; the stream end decides.
  std::optional<std::string> stop = std::exchange(stop_reason_, std::nullopt);
  // The stop reason was taken out by the exchange, so a further metadata message would report
  // usage alone and not a second terminal event.
  if (!stop) return out;
  const bool truncation = is_truncation(*stop);

  // Tool events are collected apart from `out` and added only once finishing has succeeded, so a
  // failure does not follow half of the calls.
  Events tool_events;
  std::optional<errors::Failure> finish_failure;
  if (truncation) {
    auto finished = finish_open_tools_truncated(tools_);
    // Emptied whether finishing succeeded or not, so the check for blocks that never stopped does
    // not turn a truncation into a failure.
    tools_.clear();
    if (finished) {
      tool_events = std::move(*finished);
    } else {
      finish_failure = std::move(finished.error());
    }
  } else {
    const std::set<std::uint32_t> stopped = std::exchange(bedrock_stopped_blocks_, {});
    // Resolves the calls that `bedrock_block_stop` left waiting, in ascending index order because
    // the set is sorted. With blocks 0 and 2 waiting and the stop "tool_use", block 0 is completed
    // before block 2.
    for (std::uint32_t index : stopped) {
      auto found = tools_.find(index);
      if (found == tools_.end()) continue;
      events::ToolAccumulator tool = std::move(found->second);
      tools_.erase(found);
      // The entry is already erased here, so after a first failure, or under a stop that is not
      // clean, the remaining calls are dropped without events and do not count as open blocks.
      if (finish_failure || !is_clean_stop(*stop)) continue;
      if (auto done = complete_streamed_tool(index, tool, tool_events); !done) {
        finish_failure = std::move(done.error());
      }
    }
  }
  if (finish_failure) {
    out.emplace_back(E::Failed{std::move(*finish_failure)});
    return out;
  }
  for (auto& ev : tool_events) out.push_back(std::move(ev));

  // A tool failure put off at its block stop surfaces now that the stop reason is known. Under a
  // truncation it is discarded, since the cut explains the broken call.
  std::optional<errors::Failure> deferred = std::exchange(deferred_failure_, std::nullopt);
  if (deferred && !truncation) {
    tools_.clear();
    out.emplace_back(E::Failed{std::move(*deferred)});
    return out;
  }
  // All stopped blocks have been removed by this point, so what remains had a start but no stop.
  if (!tools_.empty()) {
    // Blocks that never stopped: their calls cannot be trusted whole.
    tools_.clear();
    out.emplace_back(E::Failed{incomplete_tool_call()});
    return out;
  }
  // A call dropped as cut makes even a clean stop incomplete.
  if (is_clean_stop(*stop)) {
    if (cut_call_dropped_) {
      out.emplace_back(E::Incomplete{});
    } else {
      out.emplace_back(E::Completed{});
    }
  } else if (truncation) {
    // The two filter stops become refusals carrying a reason derived from the stop; a stop reason
    // not listed in these branches is a provider failure and not a completion.
    out.emplace_back(E::Incomplete{});
  } else if (*stop == "content_filtered" || *stop == "guardrail_intervened") {
    out.emplace_back(
        E::Failed{errors::Failure::refusal(stream_errors::refusal_reason(*stop, std::nullopt))});
  } else {
    out.emplace_back(E::Failed{errors::Failure::make(FailureClass::provider_internal,
                                                     "provider ended the stream unexpectedly")});
  }
  return out;
}

}  // namespace dialects

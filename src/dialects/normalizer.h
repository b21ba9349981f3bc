#pragma once
// The per-attempt state machine that turns the frames of one provider reply
// into internal events. The relay (and the normalization fixture) feed it
// frame by frame, then finish it with exactly one of `on_stream_end` (the body
// ended cleanly) or `recover_abnormal_end` (reading or normalizing failed).
// Every operation returns the events it produced or one failure; nothing is
// thrown, and the only side effects are diagnostic lines.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "dialects/anthropic/messages_feed.h"
#include "dialects/bedrock/converse_feed.h"
#include "dialects/call_ids.h"
#include "dialects/chat_logprob_retention.h"
#include "dialects/dialect.h"
#include "dialects/gemini/usage/stream_state.h"
#include "dialects/openai/responses_feed.h"
#include "dialects/readers.h"
#include "dialects/tools.h"
#include "events/event.h"
#include "events/usage/openai_accumulator.h"
#include "image_output/image.h"
#include "service_tier/observation.h"
#include "sse/sse_event.h"

namespace dialects {

// At most 64 MiB of tool, image and summary bytes together per attempt.
inline constexpr std::uint64_t kMaxRetainedBytes = 67'108'864;
// At most 4096 tool accumulators, summary parts, output items and hosted
// items together per attempt.
inline constexpr std::size_t kMaxHeldEntries = 4096;

enum class ChatLogprobsMode : std::uint8_t { off, emit, retain };

class Normalizer {
 public:
  // `call_ids` names the Gemini calls the provider sent without an id.
  // `reasoning_content_route`: the rung's reasoning-content route digest;
  // reasoning text is then reported as reasoning content and must be text.
  Normalizer(Dialect dialect, CallIds call_ids, std::optional<std::string> reasoning_content_route = {});

  // Configuration by the attempt, before the first frame.
  void set_masked_texts(std::vector<std::string> texts) { masked_texts_ = std::move(texts); }
  void emit_chat_logprobs();
  void retain_chat_logprobs(std::unique_ptr<ChatLogprobRetention> retention);
  void set_cache_writes_within_reads(bool within) { openai_usage_.cache_writes_within_reads = within; }
  void set_gemini_explicit_cache_write(std::uint64_t count);
  // Responses: yield the probability records of finished messages.
  void set_responses_logprobs_wanted(bool wanted) { responses_.logprobs_wanted = wanted; }
  // No image is decoded from this time on (the request's deadline).
  void set_decode_deadline(std::chrono::steady_clock::time_point deadline) {
    decode_budget_.set_deadline(deadline);
  }

  // The frame dispatcher: the events of one frame, or a failure.
  FeedResult feed(const sse::SseEvent& frame);

  // Stream end, once, after the frame decoder was flushed.
  FeedResult on_stream_end();
  // The provider stream failed (transport, decoding, normalizing): the events
  // that still close it properly, or the failure to report.
  FeedResult recover_abnormal_end(errors::Failure failure);
  // Releases a withheld terminal, after a `usage` event when usage is known.
  Events finish_metadata_drain();
  // None when a terminal was seen, else "provider stream ended without a
  // terminal event".
  static Status stream_ended(bool terminal_seen);

  // Budgets. Byte reservations keep what they charged even when they fail,
  // so every later reservation of the attempt fails too.
  Status reserve_tool_bytes(std::uint64_t bytes);
  Status reserve_image_bytes(std::uint64_t bytes);
  Status reserve_summary_bytes(std::uint64_t bytes);
  Status reserve_tool_entry(std::uint32_t index) const;
  Status reserve_summary_entry(std::uint32_t output_index, std::uint32_t summary_index) const;
  std::size_t held_entries() const;

  // A failure the provider declared inside its stream, classified, with a
  // bounded, masked detail (logged when there is one).
  static errors::Failure provider_stream_failure(const std::vector<std::string>& masked_texts,
                                                 std::string_view dialect_name,
                                                 std::optional<std::string_view> code,
                                                 std::optional<std::string_view> message,
                                                 std::optional<std::string_view> raw);

  // Completes a tool whose block stopped (Anthropic, Bedrock); a completion
  // failure is held in `deferred_failure` until the stream's terminal.
  void complete_tool_deferring_failure(std::uint32_t index, events::ToolAccumulator& tool,
                                       Events& out);

  // Operations the OpenAI-compatible and Gemini feeds call.
  FeedResult finish_openai_compatible_stream();
  FeedResult gemini_tool_events(const boost::json::value& call);
  Status content_part_events(const boost::json::array& parts, Events& out);
  Status push_reasoning_text(std::string_view text, Events& out);
  Status observe_gemini_usage(const boost::json::value& metadata);

  // The feeds of the other streaming dialects (each in its own file).
  FeedResult feed_openai_responses(const sse::SseEvent& frame);
  FeedResult feed_anthropic(const sse::SseEvent& frame);
  FeedResult feed_bedrock(const sse::SseEvent& frame);
  // Closes the Responses output items still open at a stream end, with the
  // given status.
  FeedResult openai_close_unfinished_items(events::ProviderOutputItemStatus status);

  // Observers.
  Dialect dialect() const { return dialect_; }
  bool terminal_emitted() const { return terminal_emitted_; }
  bool output_seen() const { return output_seen_; }
  bool refusal_seen() const { return refusal_seen_; }
  bool cut_call_dropped() const { return cut_call_dropped_; }
  const std::optional<events::Usage>& usage() const { return usage_; }
  const service_tier::ServiceTierObservation& service_tier() const { return service_tier_; }
  const std::optional<std::string>& upstream_provider() const { return upstream_provider_; }
  std::optional<std::chrono::steady_clock::time_point> withheld_at() const {
    return gemini_usage_.held_since;
  }
  const ToolMap& tools() const { return tools_; }
  // The logprob retention in the retain mode; null otherwise.
  ChatLogprobRetention* chat_logprob_retention() const { return logprob_retention_.get(); }
  const std::optional<errors::Failure>& deferred_failure() const { return deferred_failure_; }
  // The decode work of the attempt's images; each frame fed starts an event.
  const image_output::DecodeBudget& decode_budget() const { return decode_budget_; }

 private:
  friend struct NormalizerProbe;  // tests set up feed state directly

  FeedResult dispatch(const sse::SseEvent& frame);
  void note_produced(const Events& events);
  FeedResult feed_openai_compatible(const sse::SseEvent& frame);
  Status compatible_tool_call(const boost::json::value& element, Events& out);
  FeedResult feed_gemini(const sse::SseEvent& frame);
  Status gemini_part(const boost::json::value& part, Events& out);
  Status reserve_bytes(std::uint64_t& counter, std::uint64_t bytes);
  void log_stream_end(std::string_view verdict) const;
  FeedResult close_incomplete();

  // OpenAI Responses steps (openai/responses_*.cpp).
  FeedResult openai_error_event(const boost::json::object& frame);
  FeedResult openai_terminal(const boost::json::object& frame, std::string_view type);
  FeedResult openai_failed(const boost::json::object& frame);
  FeedResult openai_refusal_delta(const boost::json::object& frame);
  FeedResult openai_summary_delta(const boost::json::object& frame);
  FeedResult openai_summary_done(const boost::json::object& frame);
  Status append_summary_text(std::uint32_t output_index, std::uint32_t summary_index,
                             std::string_view text);
  // True when the index was bound now, false when it already was, with the
  // same kind and id.
  Read<bool> bind_openai_output_item(std::uint32_t output_index, events::ProviderOutputItemKind kind,
                                     const std::optional<std::string>& item_id);
  // Binds a message item to its output index; an item bound now is announced
  // with a started event in `out` when `announce` is set.
  Status bind_openai_message_item(std::uint32_t output_index, const std::string& item_id,
                                  Events& out, bool announce);
  FeedResult openai_item_added(const boost::json::object& frame);
  FeedResult openai_item_done(const boost::json::object& frame);
  FeedResult openai_text_annotation(const boost::json::object& frame);
  FeedResult openai_hosted_item_added(std::uint32_t output_index, std::string_view item_type,
                                      const boost::json::object& item);
  FeedResult openai_hosted_item_progress(const boost::json::object& frame,
                                         std::string_view event_type);
  FeedResult openai_hosted_item_done(std::uint32_t output_index, std::string_view item_type,
                                     const boost::json::object& item);
  FeedResult responses_probability_text_delta(const boost::json::object& frame);
  FeedResult responses_probability_part_done(const boost::json::object& frame,
                                             std::string_view type);
  FeedResult openai_tool_item_added(std::uint32_t output_index, bool custom,
                                    std::optional<events::ProviderOutputItemStatus> status,
                                    const boost::json::object& item);
  FeedResult openai_tool_item_done(std::uint32_t output_index, bool custom,
                                   std::optional<events::ProviderOutputItemStatus> status,
                                   const boost::json::object& item);
  FeedResult openai_tool_text_delta(const boost::json::object& frame, bool custom);
  FeedResult openai_tool_text_done(const boost::json::object& frame, bool custom);
  Status reconcile_openai_tool_arguments(std::uint32_t output_index, const std::string& final_text,
                                         Events& out);

  // Anthropic messages steps (anthropic/messages_*.cpp).
  Read<events::Usage> anthropic_usage() const;
  FeedResult anthropic_message_start(const boost::json::object& frame);
  FeedResult anthropic_message_delta(const boost::json::object& frame);
  FeedResult anthropic_message_stop();
  FeedResult anthropic_block_start(const boost::json::object& frame);
  FeedResult anthropic_block_delta(const boost::json::object& frame);
  FeedResult anthropic_block_stop(const boost::json::object& frame);

  // Bedrock converse steps (bedrock/converse_*.cpp).
  FeedResult bedrock_block_start(const boost::json::object& payload);
  FeedResult bedrock_block_delta(const boost::json::object& payload);
  FeedResult bedrock_block_stop(const boost::json::object& payload);
  FeedResult bedrock_metadata(const boost::json::object& payload);

  // Shared by every dialect.
  Dialect dialect_;
  CallIds call_ids_;
  ToolMap tools_;
  std::optional<events::Usage> usage_;
  std::optional<std::string> stop_reason_;
  std::optional<std::string> compatible_finish_reason_;
  std::optional<errors::Failure> deferred_failure_;
  std::set<std::uint32_t> anthropic_stopped_blocks_;
  // Stopped blocks whose late arguments were reported (once per block).
  std::set<std::uint32_t> anthropic_late_argument_blocks_;
  std::set<std::uint32_t> bedrock_stopped_blocks_;
  std::vector<std::string> masked_texts_;
  bool terminal_emitted_ = false;
  bool output_seen_ = false;
  bool refusal_seen_ = false;
  bool cut_call_dropped_ = false;

  // Retention budgets and the maps whose entries count as held.
  std::uint64_t tool_bytes_ = 0;
  std::uint64_t image_bytes_ = 0;
  std::uint64_t summary_bytes_ = 0;
  image_output::DecodeBudget decode_budget_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> summary_texts_;
  std::map<std::uint32_t, std::pair<events::ProviderOutputItemKind, std::optional<std::string>>>
      output_items_;
  std::map<std::uint32_t, OpenAiHostedItem> hosted_items_;

  // OpenAI-compatible chat chunks.
  events::usage::OpenAiUsageAccumulator openai_usage_;
  service_tier::ServiceTierObservation service_tier_;
  std::optional<std::string> upstream_provider_;
  std::optional<std::string> reasoning_content_route_;
  ChatLogprobsMode chat_logprobs_ = ChatLogprobsMode::off;
  std::unique_ptr<ChatLogprobRetention> logprob_retention_;

  // Gemini generate-content.
  std::uint32_t gemini_call_index_ = 0;
  gemini::usage::StreamState gemini_usage_;

  // Feeds built in their own files.
  openai::ResponsesFeedState responses_;
  anthropic::MessagesFeedState anthropic_;
  bedrock::ConverseFeedState bedrock_;
};

}  // namespace dialects

// Normalizer construction, the frame dispatcher with its per-frame
// bookkeeping, the retention budgets and the metadata drain.

#include "dialects/normalizer.h"

#include "common/saturating.h"

namespace dialects {

namespace {

// Output the client can see: text, images, tool calls and the like. Logprobs,
// markers, completions, usage and terminals do not count.
bool bears_output(const events::Event& ev) {
  using E = events::Event;
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, E::TextDelta> || std::is_same_v<T, E::RefusalDelta> ||
                      std::is_same_v<T, E::ProviderTextDelta> ||
                      std::is_same_v<T, E::ProviderRefusalDelta> ||
                      std::is_same_v<T, E::ReasoningSummaryDelta> ||
                      std::is_same_v<T, E::ThinkingDelta> ||
                      std::is_same_v<T, E::ReasoningContentDelta> ||
                      std::is_same_v<T, E::ToolArgumentsDelta> ||
                      std::is_same_v<T, E::ServerToolArgumentsDelta>) {
          // An empty delta shows the client nothing, so it does not count as output.
          return !v.text.empty();
        } else if constexpr (std::is_same_v<T, E::Image>) {
          return !v.url.empty();
        } else {
          return std::is_same_v<T, E::ToolCallStarted> || std::is_same_v<T, E::ServerToolUseStarted> ||
                 std::is_same_v<T, E::HostedToolItemStarted>;
        }
      },
      ev.value());
}

}  // namespace

// The call ids are kept for readers that must supply one, as gemini_tool_events does when a call
// brings none.
Normalizer::Normalizer(Dialect dialect, CallIds call_ids, std::optional<std::string> reasoning_content_route)
    : dialect_(dialect),
      call_ids_(std::move(call_ids)),
      reasoning_content_route_(std::move(reasoning_content_route)) {}

// Switching to emit also drops any retention set earlier, so the two modes do not overlap.
void Normalizer::emit_chat_logprobs() {
  chat_logprobs_ = ChatLogprobsMode::emit;
  logprob_retention_.reset();
}

void Normalizer::retain_chat_logprobs(std::unique_ptr<ChatLogprobRetention> retention) {
  logprob_retention_ = std::move(retention);
  // The mode is taken from the member because the parameter is empty after the move. A null
  // retention turns logprobs off.
  chat_logprobs_ = logprob_retention_ ? ChatLogprobsMode::retain : ChatLogprobsMode::off;
}

// Only stores the count; observe_gemini_usage applies it to the usage objects it reads afterwards,
// so it belongs before the first frame.
void Normalizer::set_gemini_explicit_cache_write(std::uint64_t count) {
  gemini_usage_.explicit_cache_write = true;
  gemini_usage_.explicit_cache_write_count = count;
}

FeedResult Normalizer::dispatch(const sse::SseEvent& frame) {
  switch (dialect_) {
    case Dialect::openai_responses: return feed_openai_responses(frame);
    case Dialect::anthropic_messages: return feed_anthropic(frame);
    case Dialect::openai_compatible: return feed_openai_compatible(frame);
    case Dialect::gemini_generate_content: return feed_gemini(frame);
    case Dialect::bedrock_converse_stream: return feed_bedrock(frame);
    case Dialect::quillet_velmora: break;
  }
  return common::unexpected(malformed("decision models do not serve chat streams"));
}

// Runs one frame through its dialect's reader, then settles usage and flags. Once a terminal has
// been emitted, later frames give an empty result and are not even parsed. A held Gemini terminal
// does not count as emitted.
FeedResult Normalizer::feed(const sse::SseEvent& frame) {
  if (terminal_emitted_) return Events{};
  decode_budget_.start_event();
  // These dialects report running totals that may move backwards between
  // frames; the attempt keeps the counter-wise maximum.
  std::optional<events::Usage> prior;
  if (dialect_ != Dialect::openai_responses && dialect_ != Dialect::openai_compatible) {
    prior = usage_;
  }
  FeedResult result = dispatch(frame);
  // This runs before the error check, so usage read from a frame that then fails is still merged.
  // If the reader left usage_ empty, the earlier value is put back.
  if (usage_ && prior) {
    events::Usage merged = *prior;
    merged.merge_observed(*usage_);
    usage_ = std::move(merged);
  } else if (!usage_) {
    usage_ = std::move(prior);
  }
  if (!result) return result;

  // No usage event reports a counter lower than an earlier one.
  std::optional<events::Usage> running = usage_;
  // Each usage event is rewritten with the maximum so far: if 10 input tokens were known and an
  // event says 8, it goes out with 10. The final maximum then becomes usage_.
  for (events::Event& ev : *result) {
    auto* u = ev.get_if<events::Event::Usage>();
    if (u == nullptr) continue;
    if (running) {
      running->merge_observed(u->usage);
    } else {
      running = u->usage;
    }
    u->usage = *running;
  }
  usage_ = std::move(running);
  note_produced(*result);
  return result;
}

// Both flags only ever go from false to true here. terminal_emitted_ is what makes feed ignore the
// frames that follow.
void Normalizer::note_produced(const Events& produced) {
  for (const events::Event& ev : produced) {
    if (!output_seen_ && bears_output(ev)) output_seen_ = true;
    if (ev.is_terminal()) terminal_emitted_ = true;
  }
}

Status Normalizer::reserve_bytes(std::uint64_t& counter, std::uint64_t bytes) {
  // The counter is raised before the check and not lowered on failure, so once the limit is passed
  // every later reservation fails too. Saturating sums stay at the top of the range; a wrapped
  // total would look small and slip under the limit.
  counter = common::saturating_add(counter, bytes);
  // One limit covers tools, summaries and images together, so large images leave less room for
  // tool arguments.
  const std::uint64_t total =
      common::saturating_add(common::saturating_add(tool_bytes_, summary_bytes_), image_bytes_);
  if (total > kMaxRetainedBytes) return common::unexpected(response_limit_failure());
  return common::Ok{};
}

Status Normalizer::reserve_tool_bytes(std::uint64_t bytes) { return reserve_bytes(tool_bytes_, bytes); }
Status Normalizer::reserve_image_bytes(std::uint64_t bytes) { return reserve_bytes(image_bytes_, bytes); }
Status Normalizer::reserve_summary_bytes(std::uint64_t bytes) {
  return reserve_bytes(summary_bytes_, bytes);
}

// The four containers share one entry limit, so growth in any of them uses up room for the others.
std::size_t Normalizer::held_entries() const {
  return tools_.size() + summary_texts_.size() + output_items_.size() + hosted_items_.size();
}

// Checks only and inserts nothing, so the caller must ask before adding. An index already held
// passes even at the limit, because it adds no entry.
Status Normalizer::reserve_tool_entry(std::uint32_t index) const {
  if (tools_.contains(index) || held_entries() < kMaxHeldEntries) return common::Ok{};
  return common::unexpected(response_limit_failure());
}

Status Normalizer::reserve_summary_entry(std::uint32_t output_index,
                                         std::uint32_t summary_index) const {
  if (summary_texts_.contains({output_index, summary_index}) || held_entries() < kMaxHeldEntries) {
    return common::Ok{};
  }
  return common::unexpected(response_limit_failure());
}

// Releases the terminal that feed_gemini held back, after the latest usage. It returns nothing
// when no terminal is held, so a second call is harmless.
Events Normalizer::finish_metadata_drain() {
  Events out;
  if (!gemini_usage_.held_terminal) return out;
  events::Event terminal = std::move(*gemini_usage_.held_terminal);
  gemini_usage_.held_terminal.reset();
  gemini_usage_.held_since.reset();
  // Set by hand because these events do not pass through note_produced; from here on feed ignores
  // frames.
  terminal_emitted_ = true;
  if (usage_) out.emplace_back(events::Event::Usage{*usage_});
  out.push_back(std::move(terminal));
  return out;
}

// Relies on the caller's argument alone and does not look at terminal_emitted_. A stream that ends
// without a terminal is a failure, not a completion.
Status Normalizer::stream_ended(bool terminal_seen) {
  if (terminal_seen) return common::Ok{};
  return common::unexpected(missing_terminal_failure());
}

}  // namespace dialects

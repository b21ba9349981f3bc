/*
 * Feeds the winning attempt's hidden output into the collector under one request id.
 * observer_flags settles which kinds of reasoning are kept; Observer::observe then sorts events by
 * type and applies those flags. observe_winner_events ties the steps together: it attaches the
 * observation, replays the events already held, and hands back an observer for a committed winner.
 */
#include "capture/reasoning/observer.h"

namespace capture::reasoning {

ObserverFlags observer_flags(const collector::Configuration& configuration, bool guardrail_off_without_plan,
                             const WinningRung* winning_rung, bool messages_route) {
  ObserverFlags flags;
  flags.keep_reasoning_content = winning_rung != nullptr && winning_rung->reasoning_output_exposed;
  if (configuration.capture_hidden_reasoning) {
    // Without a winning rung, or when the guardrail condition is false, hidden reasoning is kept.
    // Otherwise the rung decides: with the condition true and reasoning_output_hidden false, the
    // flag ends false.
    flags.keep_reasoning = guardrail_off_without_plan && winning_rung != nullptr
                               ? winning_rung->reasoning_output_hidden
                               : true;
  }
  flags.thinking_shown = messages_route && guardrail_off_without_plan;
  return flags;
}

void Observer::observe(const events::Event& event) {
  using events::Event;
  collector::Collector& c = *collector_;
  if (const auto* part = event.get_if<Event::GeminiThoughtPart>()) {
    c.append_gemini_part(request_id_, part->part);
  } else if (const auto* summary = event.get_if<Event::ReasoningSummaryDelta>()) {
    if (flags_.keep_reasoning) c.reasoning(request_id_, summary->text);
  } else if (const auto* thinking = event.get_if<Event::ThinkingDelta>()) {
    // Thinking that the client is shown is left out even when keep_reasoning is set.
    if (flags_.keep_reasoning && !flags_.thinking_shown) c.reasoning(request_id_, thinking->text);
  } else if (const auto* text = event.get_if<Event::ReasoningTextDelta>()) {
    if (flags_.keep_reasoning) c.reasoning(request_id_, text->text);
  } else if (const auto* content = event.get_if<Event::ReasoningContentDelta>()) {
    // Either flag is enough here, so content the rung exposes is kept even when
    // capture_hidden_reasoning is off.
    if (flags_.keep_reasoning_content || flags_.keep_reasoning) c.reasoning(request_id_, content->text);
  } else if (const auto* call = event.get_if<Event::ToolCallCompleted>()) {
    c.append_tool_call(request_id_, call->call);
  }
}

void Observer::logprobs(std::vector<logprobs::Delta> deltas, bool truncated) {
  collector_->append_logprobs(request_id_, std::move(deltas), truncated);
}

std::unique_ptr<Observer> observe_winner_events(std::shared_ptr<collector::Collector> collector,
                                                const std::string& request_id, ObserverFlags flags,
                                                std::shared_ptr<const collector::ObservationSource> observation,
                                                const std::vector<events::Event>& events,
                                                std::optional<RelayHold> relay) {
  if (!collector) return nullptr;
  collector->attach_observation(request_id, std::move(observation));
  auto observer = std::make_unique<Observer>(collector, request_id, flags);
  for (const events::Event& event : events) observer->observe(event);
  // The held events have been recorded by now, so a null result here does not mean that nothing
  // was captured.
  if (!relay) return nullptr;
  if (relay->logprobs_injected) collector->mark_logprobs_injected(request_id);
  observer->logprobs(std::move(relay->held.deltas), relay->held.truncated);
  return observer;
}

}  // namespace capture::reasoning

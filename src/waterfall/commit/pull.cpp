/*
 * Decides for each event before commit whether it commits the attempt, is kept back or is dropped,
 * using only its own state. `feed` sorts by kind and passes events on to `buffer_event`, which
 * keeps the count and byte limits, or to `hold`, which merges private reasoning into one slot. At
 * commit, `PrivateReasoning::prefix` joins slot, buffer and committing event into one list, with
 * the reasoning first whatever the order of arrival. A buffered or held event has been moved from,
 * so a caller must read what it needs before `feed`.
 */
#include "waterfall/commit/pull.h"

#include "common/saturating.h"
#include "events/logprobs.h"
#include "relay/collect.h"

namespace waterfall::commit {

namespace {

using events::Event;
using events::is_refusal_text;
using events::EventKind;

bool ends_turn(EventKind k) {
  return k == EventKind::completed || k == EventKind::incomplete || k == EventKind::stop_sequence_matched ||
         k == EventKind::paused_turn;
}

bool non_empty(const std::optional<std::vector<logprobs::TokenLogprob>>& list) { return list && !list->empty(); }

}  // namespace

std::vector<Event> PrivateReasoning::prefix(PrivateReasoning& slot, std::vector<Event>& buffer, Event committing,
                                            const std::optional<events::Usage>* usage) {
  std::vector<Event> out;
  // Room for the three possible extras: held reasoning, usage and the committing event.
  out.reserve(buffer.size() + 3);
  if (slot.held) out.push_back(std::move(*slot.held));
  // A moved-from optional still has a value, so without the reset the slot would look occupied.
  slot.held.reset();
  for (Event& e : buffer) out.push_back(std::move(e));
  buffer.clear();
  const EventKind k = committing.kind();
  // `feed` drops usage events, so the tracked figure is put back here, just ahead of the event
  // that ends the turn. A commit in mid-turn adds none.
  if (usage != nullptr && *usage && (ends_turn(k) || k == EventKind::failed)) {
    out.emplace_back(Event::Usage{**usage});
  }
  out.push_back(std::move(committing));
  return out;
}

bool PrePull::buffer_has_refusal() const {
  for (const Event& e : buffer_) {
    if (events::is_refusal(e)) return true;
  }
  return false;
}

bool PrePull::buffer_has_refusal_text() const {
  for (const Event& e : buffer_) {
    if (is_refusal_text(e)) return true;
  }
  return false;
}

bool PrePull::refusal_mark(const Event& committing) const {
  return is_refusal_text(committing) || buffer_has_refusal_text();
}

Step PrePull::buffer_event(Event& event) {
  // The sum saturates, so a huge event cannot wrap it back under the limit. Exactly 65,536 bytes
  // still fit, and so does the 256th event but not the 257th.
  buffered_bytes_ = common::saturating_add(buffered_bytes_, relay::event_retained_bytes(event));
  if (buffered_bytes_ <= kBufferedBytes && buffer_.size() < kBufferedEvents) {
    buffer_.push_back(std::move(event));
    return Step::buffered;
  }
  // The event was not moved, so it can itself commit the attempt. With a refusal involved the held
  // events go to the client instead of ending in an overflow.
  if (events::is_refusal(event) || buffer_has_refusal()) return Step::commit;
  return Step::overflow;
}

// `feed` must have checked that a held event is of the same kind, since `std::get` throws on a
// mismatch. Only text is appended; the other fields stay those of the first delta.
Step PrePull::hold(Event& event) {
  if (!reasoning_.held) {
    reasoning_.held = std::move(event);
    return Step::held;
  }
  auto& held = reasoning_.held->value();
  if (auto* add = std::get_if<Event::ReasoningContentDelta>(&event.value())) {
    std::get<Event::ReasoningContentDelta>(held).text += add->text;
  } else {
    std::get<Event::ReasoningTextDelta>(held).text += std::get<Event::ReasoningTextDelta>(event.value()).text;
  }
  return Step::held;
}

Step PrePull::feed(Event& event, bool withholding_empty) {
  const EventKind kind = event.kind();
  switch (kind) {
    case EventKind::refusal_delta:
    case EventKind::provider_refusal_delta:
      return refusal_may_fail_over_ && is_refusal_text(event) ? buffer_event(event) : Step::commit;
    case EventKind::choice_logprobs_delta: {
      const auto& logprobs = std::get<Event::ChoiceLogprobsDelta>(event.value()).delta.logprobs;
      if (logprobs && non_empty(logprobs->content)) return Step::commit;
      // Logprobs of a refusal follow the rule for its text: they commit unless a fail-over may
      // still replace the refusal.
      if (logprobs && non_empty(logprobs->refusal) && !refusal_may_fail_over_) return Step::commit;
      return buffer_event(event);
    }
    case EventKind::provider_responses_logprobs: {
      const auto& records = std::get<Event::ProviderResponsesLogprobs>(event.value()).records;
      // Null and an empty array are buffered, a filled array commits, and any other JSON type is
      // dropped.
      if (records.is_array()) return records.as_array().empty() ? buffer_event(event) : Step::commit;
      return records.is_null() ? buffer_event(event) : Step::dropped;
    }
    case EventKind::gemini_thought_part:
      return buffer_event(event);
    case EventKind::reasoning_content_delta: {
      const auto& delta = std::get<Event::ReasoningContentDelta>(event.value());
      if (delta.text.empty()) return Step::dropped;
      if (exposed_) return Step::commit;
      if (!reasoning_.held) return hold(event);
      const auto* same = std::get_if<Event::ReasoningContentDelta>(&reasoning_.held->value());
      // One slot holds one route. Deltas "a" and "b" with equal `route_sha256` merge into "ab"; a
      // third with another route commits, and `prefix` puts "ab" before it.
      return same != nullptr && same->route_sha256 == delta.route_sha256 ? hold(event) : Step::commit;
    }
    case EventKind::reasoning_text_delta: {
      if (std::get<Event::ReasoningTextDelta>(event.value()).text.empty()) return Step::dropped;
      // Reasoning text does not commit by itself, and it is dropped when reasoning content already
      // fills the slot.
      if (!reasoning_.held || reasoning_.held->kind() == EventKind::reasoning_text_delta) return hold(event);
      return Step::dropped;
    }
    case EventKind::safeguard_results:
    case EventKind::usage:
      return Step::dropped;
    case EventKind::completed:
    case EventKind::incomplete:
    case EventKind::stop_sequence_matched:
    case EventKind::paused_turn: {
      // A turn of private reasoning content alone still commits at its end, unless tool-search
      // calls are withheld. Held reasoning text does not count and leaves the turn terminal.
      const bool reasoning_held = reasoning_.held && reasoning_.held->kind() == EventKind::reasoning_content_delta;
      return reasoning_held && withholding_empty ? Step::commit : Step::terminal;
    }
    case EventKind::failed:
      return Step::failed;
    default:
      return Step::commit;
  }
}

}  // namespace waterfall::commit

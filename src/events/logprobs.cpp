/*
 * Folds the logprobs of a run of stream events into one record, channel by channel in event order,
 * and separately tests a single event for refusal content.
 */
#include "events/logprobs.h"

namespace events {

namespace {

void append(std::optional<std::vector<logprobs::TokenLogprob>>& joined,
            const std::optional<std::vector<logprobs::TokenLogprob>>& part) {
  if (!part) return;
  // A part that is present but empty still creates the vector, so a channel sent as an empty list
  // comes out empty rather than none.
  if (!joined) joined.emplace();
  joined->insert(joined->end(), part->begin(), part->end());
}

}  // namespace

std::optional<logprobs::ChoiceLogprobs> aggregate_logprobs(std::span<const events::Event> events) {
  std::optional<logprobs::ChoiceLogprobs> joined;
  for (const events::Event& e : events) {
    const auto* d = e.get_if<events::Event::ChoiceLogprobsDelta>();
    if (d == nullptr || !d->delta.logprobs) continue;
    if (!joined) joined.emplace();
    append(joined->content, d->delta.logprobs->content);
    append(joined->refusal, d->delta.logprobs->refusal);
  }
  return joined;
}

bool is_refusal(const events::Event& event) {
  if (events::is_refusal_text(event)) return true;
  if (const auto* d = event.get_if<events::Event::ChoiceLogprobsDelta>()) {
    return d->delta.logprobs && d->delta.logprobs->refusal && !d->delta.logprobs->refusal->empty();
  }
  return false;
}

}  // namespace events

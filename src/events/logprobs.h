#pragma once
// Questions about the logprobs carried by stream events.

#include <optional>
#include <span>

#include "events/event.h"
#include "logprobs/types.h"

namespace events {

// Joins the logprobs of one choice's `choice_logprobs_delta` events (the
// choice index is not consulted). None when no delta carried logprobs; a
// channel stays none only when it was none in every delta.
std::optional<logprobs::ChoiceLogprobs> aggregate_logprobs(std::span<const events::Event> events);

// Refusal text, or a logprobs delta with a non-empty refusal channel.
bool is_refusal(const events::Event& event);

}  // namespace events

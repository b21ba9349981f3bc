#pragma once
// Answers of the messages route built from a finished event list: one
// Anthropic message body, or one whole event-stream body. The road's one
// ending (`route_road::settled_answer`) seals, settles and publishes them.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "admission/admission.h"
#include "common/expected.h"
#include "encode/aggregated.h"
#include "encode_messages/sse_encoder.h"
#include "errors/public_error.h"
#include "events/event.h"
#include "events/usage.h"
#include "route_road/ending.h"

namespace route_messages {

// A messages encoder for the request, set up as every messages answer is:
// id seed and model from the admission, its ignored parameters, its gateway
// tools, its input-token estimate and the reasoning switches of the serving
// rung.
encode_messages::MessagesSseEncoder new_messages_encoder(const admission::Admission& admission,
                                                         admission::ReasoningSwitches switches);

// The whole event-stream body of `events`, or the encoder's first refusal.
common::Expected<std::string, errors::PublicError> encode_messages_sse(const admission::Admission& admission,
                                                                       std::span<const events::Event> events,
                                                                       const std::optional<std::string>& carrier,
                                                                       admission::ReasoningSwitches switches);

// Usage that reports output the client never saw, or no usage at all, makes
// a message without content an empty completion.
bool usage_allows_empty(const std::optional<events::Usage>& usage);

// A collected message that ended its turn with nothing to show: a plain
// `completed` terminal, empty "content", and usage that is absent or
// reports output or reasoning tokens.
bool aggregated_empty_completion(std::span<const events::Event> events, const encode::AggregatedCompletion& completion,
                                 const std::optional<events::Usage>& usage);

// The messages route's renderings. An answer the ladder decided shows the
// serving rung's reasoning unless it failed; a collected message with
// nothing to show is settled as an empty completion and answered 200.
extern const route_road::Encoders kMessagesEncoders;

}  // namespace route_messages

#pragma once
// Answers of the messages route built from a finished event list: one
// Anthropic message body, or one whole event-stream body.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "admission/admission.h"
#include "common/expected.h"
#include "encode/aggregated.h"
#include "encode_messages/sse_encoder.h"
#include "errors/public_error.h"
#include "events/event.h"
#include "events/usage.h"
#include "server/http/response.h"
#include "settlement/guard/guard.h"

namespace bridge {
class Bridge;
}

namespace route_messages {

// A messages encoder for the request, set up as every messages answer is:
// id seed and model from the admission, its ignored parameters, its gateway
// tools, its input-token estimate and the reasoning switches of the serving
// rung.
encode_messages::MessagesSseEncoder new_messages_encoder(const admission::Admission& admission,
                                                         admission::ReasoningSwitches switches);

// Seals, renders and settles a collected (or output-guardrailed) list of the
// committed attempt at rung `depth`; `stream` when the client asked for an
// event stream. An empty completion or a refusal is answered 200 while the
// attempt is settled as failed.
boost::asio::awaitable<server::http::Response> respond_from_messages_events(
    bridge::Bridge& bridge, const admission::Admission& admission, settlement::AttemptGuard& guard,
    std::vector<events::Event> events, std::optional<events::Usage> usage, std::vector<std::string> tool_names,
    std::size_t depth, bool replay_repair, bool stream);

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

}  // namespace route_messages

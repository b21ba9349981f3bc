#pragma once
// Every chat-completions answer that is not streamed as it arrives: one
// "chat.completion" body, or one whole event-stream body when the client
// asked to stream but the output had to be collected first. With an
// idempotency key the answer is published for replay before it is sent.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "admission/admission.h"
#include "common/expected.h"
#include "encode/chat_sse.h"
#include "errors/public_error.h"
#include "events/event.h"
#include "events/usage.h"
#include "replay/store/store.h"
#include "server/http/response.h"
#include "settlement/guard/guard.h"
#include "waterfall/records.h"

namespace bridge {
class Bridge;
}

namespace route_chat {

// A chat encoder for the request, set up as every chat answer is: id seed
// and model from the admission, its ignored parameters, its gateway tools,
// and the reasoning switches of the serving rung.
encode::ChatSseEncoder new_chat_encoder(const admission::Admission& admission, std::int64_t created,
                                        admission::ReasoningSwitches switches);

// An attempt the ladder decided without committing it: rendered, then its
// owed account settled through `guard` as every whole answer's is.
boost::asio::awaitable<server::http::Response> settled_chat_response(
    waterfall::SettledAttempt settled, std::optional<replay::OwnerLease> lease,
    std::optional<std::string> client_request_id, const admission::Admission& admission, std::int64_t created,
    settlement::AttemptGuard& guard);

// A collected (possibly guardrail-rewritten) output of the committed
// attempt: sealed, rendered and settled through `guard`; `stream` when the
// client asked for an event stream. `usage` and `tool_names` are what the
// attempt observed while it was collected.
boost::asio::awaitable<server::http::Response> respond_from_chat_events(
    bridge::Bridge& bridge, const admission::Admission& admission, std::optional<events::Usage> usage,
    settlement::AttemptGuard& guard, std::vector<events::Event> events, std::vector<std::string> tool_names,
    std::optional<replay::OwnerLease> lease, std::optional<std::string> client_request_id,
    admission::ServedAttempt served, std::int64_t created, bool stream);

// The whole event-stream body of `events`, with no reasoning shown and no
// carrier; any encoder refusal becomes the 500 "internal_error".
common::Expected<std::string, errors::PublicError> encode_chat_sse(const admission::Admission& admission,
                                                                   std::int64_t created,
                                                                   std::span<const events::Event> events);

}  // namespace route_chat

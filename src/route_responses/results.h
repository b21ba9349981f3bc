#pragma once
// Every Responses answer that is not streamed as it arrives: one response
// object, or one whole event-stream body when the client asked to stream but
// the output had to be collected first. A collected answer is retained for
// continuation; with an idempotency key it is published for replay before it
// is sent.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "admission/admission.h"
#include "errors/public_error.h"
#include "events/event.h"
#include "events/usage.h"
#include "replay/store/store.h"
#include "route_road/road.h"
#include "runtime/event.h"
#include "server/app_state.h"
#include "server/http/response.h"
#include "settlement/guard/guard.h"
#include "waterfall/records.h"

namespace route_responses {

// A committed attempt collected whole, no output guardrail, no stream.
boost::asio::awaitable<server::http::Response> completed_responses(
    route_road::Admitted& admitted, std::unique_ptr<waterfall::CommittedAttempt> attempt);

// A committed attempt collected whole and judged by the buffered output
// guardrail; a requested stream is answered as one whole event-stream body.
boost::asio::awaitable<server::http::Response> guarded_responses(
    route_road::Admitted& admitted, std::unique_ptr<waterfall::CommittedAttempt> attempt);

// An attempt the ladder decided without committing it: rendered without a
// carrier, never retained, then its owed account settled through `guard` as
// every whole answer's is.
boost::asio::awaitable<server::http::Response> settled_responses_response(
    waterfall::SettledAttempt settled, std::optional<replay::OwnerLease> lease,
    std::optional<std::string> client_request_id, const admission::Admission& admission, std::int64_t created,
    settlement::AttemptGuard& guard);

// A collected (possibly guardrail-rewritten) output of the committed
// attempt: sealed, rendered, retained for continuation and settled through
// `guard`; `stream` when the client asked for an event stream. `usage` and
// `tool_names` are what the attempt observed while it was collected.
// Control-plane calls end by `deadline`. `settling` (the request's flag,
// when it has one, raised by the guard as the final settle begins) goes with
// the answer.
boost::asio::awaitable<server::http::Response> respond_from_responses_events(
    const server::AppState& state, const admission::Admission& admission, settlement::AttemptGuard& guard,
    admission::ServedAttempt served, std::vector<events::Event> events, std::optional<events::Usage> usage,
    std::vector<std::string> tool_names, std::int64_t created, std::optional<replay::OwnerLease> lease,
    std::optional<std::string> client_request_id, bool stream, std::chrono::steady_clock::time_point deadline,
    std::shared_ptr<runtime::Event> settling);

}  // namespace route_responses

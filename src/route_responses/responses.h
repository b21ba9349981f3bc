#pragma once
// POST /v1/responses: the shared road of the model routes, then the
// Responses way out: a live stream, a collected answer (retained for
// continuation), a collected answer the buffered output guardrail judged
// first, or the answer the ladder settled. The WebSocket session runs this
// same handler in-process for each of its request frames.

#include <boost/asio/awaitable.hpp>

#include "server/app_state.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace route_responses {

boost::asio::awaitable<server::http::Response> responses(server::AppState state, server::http::Request& request);

}  // namespace route_responses

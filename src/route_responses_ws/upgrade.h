#pragma once
// GET /v1/responses: only a WebSocket upgrade is served. The handshake and
// the caller's key are checked before the upgrade is accepted, so that a
// refusal is this route's own HTTP answer.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "route_responses_ws/session.h"
#include "server/app_state.h"
#include "server/http/request.h"
#include "server/http/response.h"
#include "server/http/router.h"

namespace route_responses_ws {

// The upgrade request's headers less the handshake's and `idempotency-key`.
server::http::Headers saved_headers(const server::http::Headers& headers);

// The answer to a GET that is not an upgrade the server can take over
// (no upgrade headers, HTTP/2, HTTP/1.0): 426 "upgrade_required".
boost::asio::awaitable<server::http::Response> upgrade_refused();

// Takes over an HTTP/1.1 connection that asked for the upgrade: checks the
// handshake, the key and the caller, then runs the session on it; a refusal
// is answered over HTTP and the connection closed.
boost::asio::awaitable<void> responses_ws(server::AppState state, server::http::Request& request,
                                          std::unique_ptr<server::http::UpgradedStream> upgraded,
                                          InProcessHandler handler);

}  // namespace route_responses_ws

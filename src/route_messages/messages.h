#pragma once
// POST /v1/messages: the shared road of the model routes without replay,
// with the key also read from `x-api-key`, the "messages" surface, the
// `anthropic-beta` header forwarded, and every error this route renders in
// the Anthropic shape.

#include <boost/asio/awaitable.hpp>

#include "route_messages/surface.h"
#include "server/app_state.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace route_messages {

boost::asio::awaitable<server::http::Response> messages(server::AppState state, server::http::Request& request);

}  // namespace route_messages

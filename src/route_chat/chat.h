#pragma once
// POST /v1/chat/completions: the shared road of the model routes, then the
// chat way out: a live stream, a collected answer, a collected answer the
// buffered output guardrail judged first, or the answer the ladder settled.

#include <boost/asio/awaitable.hpp>

#include "route_road/road.h"
#include "server/app_state.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace route_chat {

// What the chat route does differently on the shared road.
extern const route_road::Surface kChatSurface;

boost::asio::awaitable<server::http::Response> chat(server::AppState state, server::http::Request& request);

}  // namespace route_chat

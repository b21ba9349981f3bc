#pragma once
// POST /v1/messages/count_tokens: the control plane counts; the gateway
// authenticates the caller and passes the body and its answer through.

#include <boost/asio/awaitable.hpp>

#include "server/app_state.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace route_messages {

boost::asio::awaitable<server::http::Response> messages_count_tokens(server::AppState state,
                                                                     server::http::Request& request);

}  // namespace route_messages

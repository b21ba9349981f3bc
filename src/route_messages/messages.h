#pragma once
// POST /v1/messages: the shared road of the model routes without replay,
// with the key also read from `x-api-key`, the "messages" surface, the
// `anthropic-beta` header forwarded, and every error this route renders in
// the Anthropic shape.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "route_messages/surface.h"
#include "route_road/road.h"
#include "server/app_state.h"
#include "server/http/request.h"
#include "server/http/response.h"
#include "waterfall/records.h"

namespace route_messages {

boost::asio::awaitable<server::http::Response> messages(server::AppState state, server::http::Request& request);

// The answer to an attempt the ladder decided without committing it, its
// owed account settled as every whole answer's is.
boost::asio::awaitable<server::http::Response> settled_messages_response(route_road::Admitted& admitted,
                                                                         waterfall::SettledAttempt settled);

// A committed attempt collected whole, no output guardrail.
boost::asio::awaitable<server::http::Response> completed_messages(route_road::Admitted& admitted,
                                                                  std::unique_ptr<waterfall::CommittedAttempt> attempt);

// A committed attempt collected whole and judged by the buffered output
// guardrail first.
boost::asio::awaitable<server::http::Response> guarded_messages(route_road::Admitted& admitted,
                                                                std::unique_ptr<waterfall::CommittedAttempt> attempt);

}  // namespace route_messages

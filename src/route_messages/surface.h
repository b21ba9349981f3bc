#pragma once
// What the messages routes (messages and token counting) do differently on
// the shared road: the key may come from `x-api-key`, the surface is
// "messages", `anthropic-beta` goes to the control plane, nothing is
// replayed, and every error they render is in the Anthropic shape.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "route_road/road.h"

namespace route_messages {

extern const route_road::Surface kMessagesSurface;

// The admission document could not be read: the request it names is
// abandoned, and the 500 is rendered in the Anthropic shape.
boost::asio::awaitable<server::http::Response> messages_wire_drift_response(route_road::Clock::time_point started,
                                                                            const server::AppState& state,
                                                                            const boost::json::value& reply);

}  // namespace route_messages

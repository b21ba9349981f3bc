#include "route_messages/surface.h"

#include "errors/public_error.h"
#include "respond/permit.h"
#include "route_messages/errors.h"

namespace route_messages {

const route_road::Surface kMessagesSurface = [] {
  route_road::Surface s;
  s.name = "messages";
  s.anthropic_beta = true;
  s.messages_protocol = true;
  s.key = messages_api_key;
  s.render = messages_error_response;
  s.wire_drift = messages_wire_drift_response;
  return s;
}();

boost::asio::awaitable<server::http::Response> messages_wire_drift_response(route_road::Clock::time_point started,
                                                                            const server::AppState& state,
                                                                            const boost::json::value& reply) {
  // The shared step abandons the request the document names; only the
  // rendering differs here.
  co_await respond::wire_drift_response(started, state, reply);
  co_return messages_error_response(errors::PublicError::internal_error());
}

}  // namespace route_messages

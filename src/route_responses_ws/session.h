#pragma once
// One Responses WebSocket session: each text frame becomes an in-process
// POST /v1/responses (or a local prewarm acknowledgement), served strictly
// one at a time and in arrival order, its answer relayed as frames.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "route_responses_ws/pending.h"
#include "route_responses_ws/socket.h"
#include "runtime/event.h"
#include "server/app_state.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace route_responses_ws {

// The POST /v1/responses handler the session runs for each request frame:
// a clone of the state and the in-process request in, its HTTP answer out.
using InProcessHandler =
    std::function<boost::asio::awaitable<server::http::Response>(server::AppState, server::http::Request&)>;

// What the session keeps for its whole life.
struct Session {
  server::AppState state;
  // The upgrade request's headers less the handshake's and
  // `idempotency-key`: every in-process request carries exactly these.
  server::http::Headers headers;
  // The connection's peer, so the client-address rule sees the real client.
  std::string peer_address;
  bool peer_is_local = false;
  InProcessHandler handler;
  // Set when the server begins its graceful shutdown.
  std::shared_ptr<runtime::Event> stopping;
};

// Now plus the server's request timeout.
Clock::time_point frame_deadline(const server::AppState& state);

// Returns true when the session must stop, false to go on with the next
// message.
boost::asio::awaitable<bool> handle_frame(const Session& session, Socket& socket, PendingFrames& pending,
                                          std::string text, Clock::time_point deadline);

boost::asio::awaitable<bool> send_prewarm_ack(Socket& socket, Clock::time_point deadline,
                                              const boost::json::object& frame);

// Serves messages until the client leaves, a frame handler stops the
// session, or the server stops (close 1001).
boost::asio::awaitable<void> serve_socket(Socket& socket, const Session& session);

}  // namespace route_responses_ws

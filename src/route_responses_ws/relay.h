#pragma once
// The output side of a session: every frame leaves through `send_frame`,
// bounded in time; errors leave as error frames; an in-process answer is
// relayed as one text frame per event, as its response object, or as one
// error frame.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "errors/public_error.h"
#include "route_responses_ws/pending.h"
#include "route_responses_ws/socket.h"
#include "server/http/response.h"

namespace route_responses_ws {

// Each of these returns true when the session must stop (a send failed or
// the client must not be waited for any longer), false to go on.

// Sends one message within the write bound (`send_pace`: without progress,
// or behind the floor rate) and before `deadline`.
boost::asio::awaitable<bool> send_frame(Socket& socket, Outgoing message, Clock::time_point deadline);

boost::asio::awaitable<bool> send_wrapped_error(Socket& socket, Clock::time_point deadline,
                                                const boost::json::value& error, std::uint16_t status,
                                                const std::optional<std::string>& retry_after);

boost::asio::awaitable<bool> send_public_error(Socket& socket, Clock::time_point deadline,
                                               const errors::PublicError& error);

// The answer of one in-process request: its events as text frames when it
// streams, its response object as one text frame when it is a whole 2xx
// answer, else one error frame carrying its status. Its body is read while
// the socket is watched (`while_connected`).
boost::asio::awaitable<bool> relay_response(Socket& socket, PendingFrames& pending, Clock::time_point deadline,
                                            server::http::Response response);

}  // namespace route_responses_ws

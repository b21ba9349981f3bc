#include "route_responses_ws/upgrade.h"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream_base.hpp>

#include "bridge/bounded_call.h"
#include "respond/control_plane.h"
#include "respond/respond.h"
#include "route_responses_ws/socket.h"
#include "route_road/road.h"
#include "server/http/upgrade.h"
#include "text/ascii.h"

namespace route_responses_ws {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using server::http::Response;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr std::chrono::seconds kHandshakeBound{30};

// The upgrade request's headers that never reach an in-process request.
constexpr std::array<std::string_view, 8> kDroppedHeaders = {
    "connection",          "upgrade", "content-length", "sec-websocket-key", "sec-websocket-version",
    "sec-websocket-extensions", "sec-websocket-protocol", "idempotency-key"};

errors::PublicError upgrade_required() {
  return errors::PublicError::make(426, "upgrade_required",
                                   "GET /v1/responses is served only as a WebSocket upgrade. Open a WebSocket "
                                   "connection, or POST the request over HTTP.",
                                   "invalid_request_error");
}

bool header_is(const server::http::Headers& headers, std::string_view name, std::string_view expected) {
  const std::string* value = headers.find(name);
  return value != nullptr && text::iequals_ascii(*value, expected);
}

// Whether the Upgrade list, over all its lines, is "websocket" alone.
bool upgrade_is_websocket(const server::http::Headers& headers) {
  const std::vector<std::string_view> protocols = server::http::list_elements(headers.all("upgrade"));
  return protocols.size() == 1 && text::iequals_ascii(protocols.front(), "websocket");
}

// What the server framework checked already (a GET over HTTP/1.1 asking to
// upgrade), and the rest of an RFC 6455 opening handshake. Connection and
// Upgrade are lists, read over all their lines.
bool valid_handshake(const server::http::Request& request) {
  return request.method == "GET" && request.headers.has_token("connection", "upgrade") &&
         upgrade_is_websocket(request.headers) &&
         request.headers.find("sec-websocket-key") != nullptr &&
         header_is(request.headers, "sec-websocket-version", "13");
}

// Answers over HTTP and closes: a refused upgrade leaves the connection.
net::awaitable<void> refuse(server::http::UpgradedStream& upgraded, const errors::PublicError& error) {
  Response response = respond::error_response(error);
  bhttp::response<bhttp::string_body> msg;
  msg.version(upgraded.request.version());
  msg.result(response.status);
  for (const server::http::HeaderField& h : response.headers) msg.insert(h.name, h.value);
  msg.keep_alive(false);
  msg.body() = std::move(response.body);
  msg.prepare_payload();
  upgraded.stream.expires_after(kHandshakeBound);
  co_await bhttp::async_write(upgraded.stream, msg, kTuple);
  boost::system::error_code ignored;
  upgraded.stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  upgraded.stream.close();
}

}  // namespace

server::http::Headers saved_headers(const server::http::Headers& headers) {
  server::http::Headers out;
  for (const server::http::HeaderField& h : headers.fields()) {
    if (std::find(kDroppedHeaders.begin(), kDroppedHeaders.end(), h.name) != kDroppedHeaders.end()) continue;
    out.add(h.name, h.value);
  }
  return out;
}

net::awaitable<Response> upgrade_refused() {
  co_return respond::error_response(upgrade_required());
}

net::awaitable<void> responses_ws(server::AppState state, server::http::Request& request,
                                  std::unique_ptr<server::http::UpgradedStream> upgraded, InProcessHandler handler) {
  if (!valid_handshake(request)) {
    const errors::PublicError refused = upgrade_required();
    co_await refuse(*upgraded, refused);
    co_return;
  }
  auto key = respond::bearer_key(request.headers);
  if (!key) {
    co_await refuse(*upgraded, key.error());
    co_return;
  }
  const Clock::time_point deadline = frame_deadline(state);
  std::string argument = respond::key_argument(*key);
  auto accepted = co_await bridge::call_by_deadline(*state.bridge, "authenticate", std::move(argument), deadline);
  if (!accepted) {
    co_await refuse(*upgraded, accepted.error());
    co_return;
  }
  Session session{state, saved_headers(request.headers), request.peer_address, request.peer_is_local,
                  std::move(handler), upgraded->stopping};
  WebSocket ws(std::move(upgraded->stream), std::move(upgraded->buffer));
  // The 101 (and a 100 before it) names no server software.
  ws.next_layer().answering_handshake(true);
  beast::get_lowest_layer(ws).expires_after(kHandshakeBound);
  auto [ec] = co_await ws.async_accept(upgraded->request, kTuple);
  beast::get_lowest_layer(ws).expires_never();
  ws.next_layer().answering_handshake(false);
  if (ec) co_return;
  Socket socket(std::move(ws));
  co_await serve_socket(socket, session);
}

}  // namespace route_responses_ws

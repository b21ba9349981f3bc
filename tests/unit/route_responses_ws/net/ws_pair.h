#pragma once
// A session's socket and a client WebSocket joined over loopback, with the
// client's side of the conversation, for the session's tests.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "route_responses_ws/socket.h"
#include "server/http/body_channel.h"
#include "server/http/response.h"

namespace ws_testing {

namespace net = boost::asio;
namespace beast = boost::beast;
using route_responses_ws::WebSocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<route_responses_ws::Socket> server;
  std::unique_ptr<WebSocket> client;
};

inline net::awaitable<Pair> connect_pair(server::http::WritePace pace = route_responses_ws::send_pace()) {
  auto ex = co_await net::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  tcp::socket client_socket(ex);
  co_await client_socket.async_connect(acceptor.local_endpoint(), net::use_awaitable);
  tcp::socket server_socket = co_await acceptor.async_accept(net::use_awaitable);
  WebSocket server(beast::tcp_stream(std::move(server_socket)));
  auto client = std::make_unique<WebSocket>(beast::tcp_stream(std::move(client_socket)));
  using namespace net::experimental::awaitable_operators;
  auto accepted = server.async_accept(net::use_awaitable);
  auto greeted = client->async_handshake("127.0.0.1", "/", net::use_awaitable);
  co_await (std::move(accepted) && std::move(greeted));
  Pair p;
  p.server = std::make_unique<route_responses_ws::Socket>(std::move(server), pace);
  p.client = std::move(client);
  co_return p;
}

inline net::awaitable<void> send_text(WebSocket& client, std::string text) {
  client.text(true);
  co_await client.async_write(net::buffer(text), net::use_awaitable);
}

inline net::awaitable<void> send_binary(WebSocket& client, std::string bytes) {
  client.binary(true);
  co_await client.async_write(net::buffer(bytes), net::use_awaitable);
}

// The next text message, or none once the server closed (the close code is
// then in `client.reason()`) or the connection broke.
inline net::awaitable<std::optional<std::string>> read_text(WebSocket& client) {
  beast::flat_buffer buffer;
  auto [ec, n] = co_await client.async_read(buffer, net::as_tuple(net::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return beast::buffers_to_string(buffer.data());
}

// Every text message until the server closes or the connection breaks.
inline net::awaitable<std::vector<std::string>> read_all(WebSocket& client) {
  std::vector<std::string> out;
  while (auto text = co_await read_text(client)) out.push_back(std::move(*text));
  co_return out;
}

// Waits `ms`; a cancelled wait throws, as the waits of a real handler do.
inline net::awaitable<void> pause(std::chrono::milliseconds ms) {
  net::steady_timer t(co_await net::this_coro::executor, ms);
  co_await t.async_wait(net::use_awaitable);
}

// Marks `dropped` when destroyed before `done` is set: a step abandoned at
// one of its waits.
struct DropWatch {
  bool& dropped;
  bool done = false;
  ~DropWatch() {
    if (!done) dropped = true;
  }
};

// A streamed answer: each chunk sent after `gap`; `cut` aborts the body
// after the last chunk instead of ending it.
struct Script {
  std::vector<std::string> chunks;
  std::chrono::milliseconds gap{0};
  bool cut = false;
};

inline net::awaitable<void> play(server::http::BodySender sender, Script script) {
  for (std::string& chunk : script.chunks) {
    if (script.gap.count() > 0) co_await pause(script.gap);
    server::http::BodyChunk piece(std::move(chunk));
    if (!co_await sender.send(std::move(piece), std::chrono::steady_clock::now() + 10s)) co_return;
  }
  if (!script.cut) co_return;
  // The channel holds one chunk: this send waits until the relay has taken
  // the last one, so the break comes after it.
  server::http::BodyChunk last(std::string{});
  co_await sender.send(std::move(last), std::chrono::steady_clock::now() + 10s);
  sender.abort();
}

inline server::http::Response streamed(net::any_io_executor ex, Script script,
                                       std::string content_type = "text/event-stream; charset=utf-8") {
  auto [sender, receiver] = server::http::make_body_channel(1);
  net::co_spawn(ex, play(std::move(sender), std::move(script)), net::detached);
  server::http::Response r;
  r.headers.push_back({"content-type", std::move(content_type)});
  r.stream = std::move(receiver);
  return r;
}

inline std::string event_text(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

}  // namespace ws_testing

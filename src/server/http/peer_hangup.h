#pragma once
// A client's departure seen from the socket's state alone. Bytes the client
// sent before it left (a request body nobody has read yet) hide its end of
// stream from a read, so a wait that must not read asks the kernel whether
// the peer hung up instead.

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server::http {

// Whether the peer has shut its sending side or the connection broke,
// without reading (POLLRDHUP, POLLHUP, POLLERR).
inline bool peer_hung_up(boost::asio::ip::tcp::socket& socket) {
  pollfd p{};
  p.fd = socket.native_handle();
  p.events = POLLRDHUP;
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Completes once peer_hung_up holds, checked at once and then on each
// readiness of the socket (more body, or the peer's end of stream); reads
// nothing. A cancelled wait ends quietly, and so does one on a socket the
// reactor reports broken.
inline boost::asio::awaitable<void> wait_peer_hung_up(boost::asio::ip::tcp::socket& socket) {
  namespace net = boost::asio;
  co_await net::this_coro::throw_if_cancelled(false);
  while (!peer_hung_up(socket)) {
    auto [ec] = co_await socket.async_wait(net::ip::tcp::socket::wait_read, net::as_tuple(net::use_awaitable));
    if ((co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none) co_return;
    if (ec && ec != net::error::operation_aborted) co_return;
  }
}

}  // namespace server::http

#pragma once
// A write of a client's socket bounded by its progress (`WriteProgress`):
// each piece the socket takes is progress, and the write is cut (the
// operation cancelled) once the progress is due.

#include <chrono>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "server/http/write_progress.h"

namespace server::http {

// Writes all of `buffers` to `socket`, `timer` (on the socket's executor)
// bounding each wait: false when the client failed or the write was cut
// (`progress.cut` then tells why). The caller closes the connection either
// way.
template <class Socket, class Buffers>
boost::asio::awaitable<bool> write_paced(Socket& socket, boost::asio::steady_timer& timer, const Buffers& buffers,
                                         WriteProgress& progress) {
  using namespace boost::asio::experimental::awaitable_operators;
  constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  progress.begin(std::chrono::steady_clock::now());
  while (boost::beast::buffer_bytes(rest) > 0) {
    timer.expires_at(*progress.due());
    auto result = co_await (socket.async_write_some(rest, kTuple) || timer.async_wait(kTuple));
    const auto now = std::chrono::steady_clock::now();
    if (result.index() == 1) {
      // The timer may lose the race by a hair to a write that went: only
      // a write still due is cut.
      if (progress.cut(now) != WriteCut::none) co_return false;
      continue;
    }
    auto [ec, n] = std::get<0>(result);
    progress.sent(n, now);
    if (ec) co_return false;
    rest.consume(n);
  }
  progress.end(std::chrono::steady_clock::now());
  co_return true;
}

}  // namespace server::http

#pragma once
// A write of a client's socket bounded by its progress (`WriteProgress`).
// Progress is what the client acknowledged, not what the socket took: a
// socket wakes its writer only once much of its send buffer (megabytes on a
// fast path) has drained, which at a slow reader's pace may take longer
// than the bound, while the client takes bytes all along. The write is cut
// (the operation cancelled) once the progress is due.

#include <chrono>
#include <cstdint>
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

// The bytes written to one socket that its client has acknowledged.
class AckedBytes {
 public:
  // `bytes` more were written to the socket.
  void wrote(std::uint64_t bytes) { written_ += bytes; }
  // The bytes acknowledged since the last look at socket `fd`.
  std::uint64_t taken(int fd);

 private:
  std::uint64_t written_ = 0;
  std::uint64_t acked_ = 0;
};

// Writes all of `buffers` to `socket`, `timer` (on the socket's executor)
// bounding each wait: false when the client failed or the write was cut
// (`progress.cut` then tells why). The caller closes the connection either
// way.
template <class Socket, class Buffers>
boost::asio::awaitable<bool> write_paced(Socket& socket, boost::asio::steady_timer& timer, const Buffers& buffers,
                                         WriteProgress& progress, AckedBytes& acked) {
  using namespace boost::asio::experimental::awaitable_operators;
  constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  progress.begin(std::chrono::steady_clock::now());
  while (boost::beast::buffer_bytes(rest) > 0) {
    timer.expires_at(*progress.due());
    auto result = co_await (socket.async_write_some(rest, kTuple) || timer.async_wait(kTuple));
    const auto now = std::chrono::steady_clock::now();
    if (result.index() == 1) {
      // Bytes the client took while the socket had no room yet are
      // progress; with none, the write is cut.
      progress.sent(acked.taken(socket.native_handle()), now);
      if (progress.cut(now) != WriteCut::none) co_return false;
      continue;
    }
    auto [ec, n] = std::get<0>(result);
    acked.wrote(n);
    progress.sent(acked.taken(socket.native_handle()), now);
    if (ec) co_return false;
    rest.consume(n);
  }
  progress.end(std::chrono::steady_clock::now());
  co_return true;
}

}  // namespace server::http

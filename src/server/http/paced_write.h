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
  // The client acknowledged every byte written, as far as the last look
  // saw.
  bool settled() const { return acked_ == written_; }

 private:
  std::uint64_t written_ = 0;
  std::uint64_t acked_ = 0;
};

// The progress of every byte written to one socket, judged by what its
// client acknowledged (`AckedBytes`): bytes wait from when they are written
// until the client acknowledged them all, whether or not a write is under
// way (a connection whose answers wait for room, or for their windows,
// still holds what it sent). A connection watched this way is bounded
// however its client sizes its flow-control windows and whenever its
// writer wakes.
class SocketProgress {
 public:
  using Clock = WriteProgress::Clock;
  explicit SocketProgress(WritePace pace) : progress_(pace, Sightings::looks) {}

  // Bytes are about to be written to socket `fd` at `now`: they wait from
  // then, unless bytes written before still do (a look first ends a wait
  // the client settled meanwhile, at its last acknowledgement).
  void offer(int fd, Clock::time_point now) {
    look(fd, now);
    progress_.begin(now);
  }
  // `bytes` more were written to socket `fd` at `now`.
  void wrote(int fd, std::uint64_t bytes, Clock::time_point now);
  // Looks at what the client acknowledged of socket `fd` by `now`. Once it
  // acknowledged every byte written, nothing waits: the wait ended with
  // its last acknowledgement, not at this look.
  void look(int fd, Clock::time_point now);

  const WriteProgress& progress() const { return progress_; }
  bool waiting() const { return progress_.waiting(); }

 private:
  WriteProgress progress_;
  AckedBytes acked_;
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

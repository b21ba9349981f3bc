#pragma once
// A write of a client's socket bounded by its progress (`WriteProgress`).
// Progress is what the client acknowledged, not what the socket took: a
// socket wakes its writer only once much of its send buffer (megabytes on a
// fast path) has drained, which at a slow reader's pace may take longer
// than the bound, while the client takes bytes all along. The write is cut
// (the operation cancelled) once the progress is due.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "server/http/write_progress.h"

namespace server::http {

// The bytes socket `fd` holds that its client has not acknowledged (its
// end of stream, once sent, counts as one); 0 when it cannot tell.
std::uint64_t unacknowledged_bytes(int fd);

// The bytes written to one socket that its client has acknowledged.
class AckedBytes {
 public:
  // `bytes` more were written to the socket.
  void wrote(std::uint64_t bytes) { written_ += bytes; }
  // The bytes acknowledged since the last look at socket `fd` (the look
  // sees how wide its client's window opened too).
  std::uint64_t taken(int fd);
  // Sees the receive window the client of socket `fd` shows now.
  void see(int fd);
  // The client acknowledged every byte written, as far as the last look
  // saw.
  bool settled() const { return acked_ == written_; }
  // The widest the client's receive window was seen open: the window it
  // showed at a look, or the bytes it acknowledged between two looks. A
  // window its kernel reopens by a step is filled from what the socket
  // holds as soon as it opens, so a look seldom finds it open (one on a
  // clock, as an HTTP/2 connection's watch, next to never); the step
  // shows in what the next look finds acknowledged.
  std::uint64_t widest() const { return widest_; }
  // Of every byte written, the first this many were acknowledged, as far
  // as the last look saw.
  std::uint64_t acknowledged() const { return acked_; }
  std::uint64_t written() const { return written_; }

 private:
  std::uint64_t written_ = 0;
  std::uint64_t acked_ = 0;
  std::uint64_t widest_ = 0;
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
  // What socket `fd` holds unacknowledged now, written before this watch
  // began, waits from `now` as if written then.
  void adopt(int fd, Clock::time_point now);
  // Looks at what the client acknowledged of socket `fd` by `now`. Once it
  // acknowledged every byte written, nothing waits: the wait ended with
  // its last acknowledgement, not at this look.
  void look(int fd, Clock::time_point now);

  const WriteProgress& progress() const { return progress_; }
  bool waiting() const { return progress_.waiting(); }
  // When the client last acknowledged every byte written (the epoch if
  // nothing ever waited); meaningful while nothing waits.
  Clock::time_point settled() const { return progress_.looked(); }
  // Of every byte written, the first this many were acknowledged.
  std::uint64_t acknowledged() const { return acked_.acknowledged(); }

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
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  progress.begin(std::chrono::steady_clock::now());
  while (boost::beast::buffer_bytes(rest) > 0) {
    timer.expires_at(*progress.next_look());
    // Both outcomes are kept: a write that completed as the timer fired
    // still wrote its bytes, and dropping its count would send them again.
    auto [order, write_ec, n, timer_ec] =
        co_await boost::asio::experimental::make_parallel_group(socket.async_write_some(rest, boost::asio::deferred),
                                                                timer.async_wait(boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    const auto now = std::chrono::steady_clock::now();
    acked.wrote(n);
    rest.consume(n);
    // Bytes the client took while the socket had no room yet are
    // progress; with none for the bound, the write is cut.
    // The window first: what the look found is banked against it.
    const std::uint64_t taken = acked.taken(socket.native_handle());
    progress.window(acked.widest());
    progress.sent(taken, now);
    const bool timed_out = order[0] == 1 && !timer_ec;
    if (write_ec && (write_ec != boost::asio::error::operation_aborted || !timed_out)) co_return false;
    if (progress.cut(now) != WriteCut::none) co_return false;
  }
  progress.end(std::chrono::steady_clock::now());
  co_return true;
}

}  // namespace server::http

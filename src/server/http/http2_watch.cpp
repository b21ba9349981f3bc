// The HTTP/2 connection's watch of its socket, and the judgement of the
// streams whose answers wait for their client: a connection whose client
// stops reading its socket is cut whole; a stream whose answer makes no
// progress is reset alone.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/http2_connection.h"

namespace server::http::http2_detail {

using namespace net::experimental::awaitable_operators;

// The connection's socket within the write bound, whenever it holds bytes
// its client has not acknowledged: while the writer waits for room in it,
// and while its answers wait for their windows, for room in the memory
// bound or for their producers. A client that stops reading its socket
// (whatever windows it opens) loses the connection, every answer on it
// with it; one that reads it however slowly above the floor keeps it.
net::awaitable<void> Http2Connection::watch_link(std::shared_ptr<Http2Connection> self) {
  auto loop = [](std::shared_ptr<Http2Connection> c) -> net::awaitable<void> {
    while (!c->dead_ && !c->judge_link(std::chrono::steady_clock::now())) {
      const std::optional<std::chrono::steady_clock::time_point> look = c->link_.progress().next_look();
      if (look) {
        co_await c->link_began_.wait_until(*look);
      } else {
        co_await c->link_began_.wait();
      }
    }
  };
  co_await (loop(self) || self->writer_done_->wait());
}

// Looks at what the client acknowledged; true when the connection is cut
// (now, or before).
bool Http2Connection::judge_link(std::chrono::steady_clock::time_point now) {
  if (cut_ != WriteCut::none) return true;
  if (dead_ || !socket_.is_open()) return false;
  link_.look(socket_.native_handle(), now);
  const WriteCut why = link_.progress().cut(now);
  if (why == WriteCut::none) return false;
  // The reader and the writer end with the socket; the streams' answers
  // are told as cut when the connection is torn down.
  cut_ = why;
  boost::system::error_code ec;
  socket_.shutdown(net::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  write_notify_.notify();
  return true;
}

// Writes `batch` whole, its bytes counted for the connection's bound
// (`watch_link`), which ends the write by closing the socket; false when
// the socket failed.
net::awaitable<bool> Http2Connection::write_watched(const std::string& batch) {
  std::size_t at = 0;
  while (at < batch.size() && socket_.is_open()) {
    const bool began = !link_.waiting();
    link_.offer(socket_.native_handle(), std::chrono::steady_clock::now());
    if (began) link_began_.notify();
    auto [ec, n] = co_await socket_.async_write_some(net::buffer(batch.data() + at, batch.size() - at), kTuple);
    if (socket_.is_open()) link_.wrote(socket_.native_handle(), n, std::chrono::steady_clock::now());
    if (ec) co_return false;
    at += n;
  }
  co_return at == batch.size();
}

// Resets a stream whose answer makes no progress within the write bound,
// or goes below the floor rate: a client that never opens its window (or
// the connection's) holds nothing past it, a whole answer included, while
// one that keeps reading gets every byte however long it takes. A stream
// waiting its turn is judged by its connection's socket: when that is
// cut, every stream of it is.
net::awaitable<void> Http2Connection::bound_writes(std::shared_ptr<Http2Connection> self,
                                                   std::shared_ptr<H2Stream> s) {
  auto watch = [](std::shared_ptr<Http2Connection> c, std::shared_ptr<H2Stream> st) -> net::awaitable<void> {
    while (!c->dead_ && !st->closed) {
      st->out.share(c->writing_streams());
      const std::optional<std::chrono::steady_clock::time_point> due = st->out.due();
      const auto now = std::chrono::steady_clock::now();
      if (!due) {
        co_await st->write_began.wait();
      } else if (now < *due) {
        co_await st->write_began.wait_until(*due);
      } else {
        if (c->judge_link(now)) co_return;
        const bool waits_turn = nghttp2_session_get_stream_remote_window_size(c->session_, st->id) > 0 ||
                                (st->last_frame != 0 && !c->frames_read_.read_past(st->last_frame));
        const WriteCut why = st->out.judge(waits_turn, c->moving(), now);
        if (why == WriteCut::none) continue;
        c->report_cut(*st, why);
        nghttp2_submit_rst_stream(c->session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
        c->write_notify_.notify();
        co_return;
      }
    }
  };
  co_await (watch(self, s) || s->gone->wait());
}

// No stream's answer waits: the connection's frames are judged afresh
// once one does again.
void Http2Connection::data_idle() { data_ = WriteProgress(context_->limits.write_pace(), Sightings::taken); }

// What a stream waiting its turn is judged beside: the socket while it
// holds bytes its client has not acknowledged (whatever windows the
// client opens meanwhile), else the frames taken and the windows the
// client reopens as it reads what its side holds.
const WriteProgress& Http2Connection::moving() const { return link_.waiting() ? link_.progress() : data_; }

// The streams whose answers wait for the client now: they share its link.
std::uint64_t Http2Connection::writing_streams() const {
  return static_cast<std::uint64_t>(std::count_if(streams_.begin(), streams_.end(),
                                                  [](const auto& entry) { return entry.second->out.due(); }));
}

void Http2Connection::report_cut(H2Stream& s, WriteCut why) const {
  if (std::exchange(s.cut_told, true)) return;
  server::http::report_cut(CutAnswer{s.request_id, s.head.method, s.route, "http2", s.out.delivered(), s.out.size(), why});
}

}  // namespace server::http::http2_detail

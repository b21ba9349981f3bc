// Cleartext HTTP/2 by prior knowledge: an nghttp2 server session over the
// accepted socket, driven on the connection's loop by one reading and one
// writing coroutine. Each stream's handler runs as a coroutine of its own on
// the same loop, so nghttp2 is only ever touched from one thread.

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "jsonio/budget.h"
#include "server/http/http2_connection.h"
#include "server/http/linger.h"

namespace server::http {

namespace http2_detail {

using namespace net::experimental::awaitable_operators;

constexpr std::size_t kWriteBatch = 64 * 1024;

Http2Connection::Http2Connection(net::ip::tcp::socket socket, std::shared_ptr<ServerContext> context,
                                 PeerInfo peer)
    : executor_(socket.get_executor()),
      socket_(std::move(socket)),
      context_(std::move(context)),
      peer_(std::move(peer)),
      write_notify_(executor_),
      writer_done_(std::make_shared<runtime::Event>()) {}

Http2Connection::~Http2Connection() {
  // Destroyed before its end: the run time went with a stop, and the
  // answers still being written are cut by it.
  if (!dead_) {
    for (const auto& [id, s] : streams_) {
      if (s->answering && !s->closed) report_cut(*s, WriteCut::stopped);
    }
  }
  if (session_ != nullptr) nghttp2_session_del(session_);
}

void Http2Connection::stop() {
  net::post(executor_, [self = shared_from_this()] {
    if (self->dead_ || self->goaway_ || self->session_ == nullptr) return;
    self->goaway_ = true;
    nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(self->session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    self->write_notify_.notify();
  });
}

// Without a stream being served the connection goes away, as it does
// when idle too long; one whose client is still taking what its socket
// holds is not idle yet (see `watch_idle`), and goes to the back of the
// idle ones.
void Http2Connection::shed() {
  net::post(executor_, [self = shared_from_this()] {
    if (self->dead_ || self->session_ == nullptr || self->serving()) return;
    if (self->unacknowledged(std::chrono::steady_clock::now())) {
      self->registration_.requeue();
      return;
    }
    self->goaway_ = true;
    nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(self->session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    self->read_done_ = true;
    self->write_notify_.notify();
  });
}

net::awaitable<void> Http2Connection::run(std::string initial) {
  if (!open_session()) co_return;
  registration_ = context_->connections.add(shared_from_this());
  net::co_spawn(executor_, write_loop(shared_from_this()), net::detached);
  net::co_spawn(executor_, watch_idle(shared_from_this()), net::detached);
  net::co_spawn(executor_, watch_link(shared_from_this()), net::detached);
  feed(reinterpret_cast<const std::uint8_t*>(initial.data()), initial.size());
  std::array<std::uint8_t, 16384> buf;
  while (!read_done_) {
    auto [ec, n] = co_await socket_.async_read_some(net::buffer(buf), kTuple);
    if (ec) {
      // Unless the writer ended the reading (to linger), the client left.
      if (!read_done_) peer_closed_ = true;
      break;
    }
    feed(buf.data(), n);
  }
  read_done_ = true;
  write_notify_.notify();
  co_await writer_done_->wait();
  teardown();
  registration_ = ConnectionSet::Registration();
}

// H2Body: the handler has read `n` bytes of the stream's body.
void Http2Connection::consume(std::int32_t id, std::size_t n) {
  if (dead_ || n == 0) return;
  nghttp2_session_consume(session_, id, n);
  write_notify_.notify();
}

bool Http2Connection::open_session() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
  nghttp2_session_callbacks_set_on_invalid_header_callback(cbs, &on_invalid_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &on_frame_send);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, &on_frame_not_send);
  session_ = open_server_session(cbs, this);
  nghttp2_session_callbacks_del(cbs);
  return session_ != nullptr;
}

void Http2Connection::feed(const std::uint8_t* data, std::size_t n) {
  if (dead_) return;
  last_activity_ = std::chrono::steady_clock::now();
  ssize_t rv = nghttp2_session_mem_recv(session_, data, n);
  after_session_call();
  // On a protocol error nghttp2 has queued its GOAWAY; the writer sends it
  // and ends the connection.
  if (rv < 0) read_done_ = true;
  write_notify_.notify();
}

// A connection is idle once no stream is served and its socket holds
// nothing its client has not acknowledged: the last frames of an answer go
// into the socket long before a slow client has them (megabytes of it, at
// 16 KB/s for minutes), and a GOAWAY queued behind them would end the
// connection under a client still reading. The idle time runs from the
// later of the client's last bytes and its acknowledgement of the last
// byte sent.
net::awaitable<void> Http2Connection::watch_idle(std::shared_ptr<Http2Connection> self) {
  auto loop = [](std::shared_ptr<Http2Connection> c) -> net::awaitable<void> {
    const auto idle = c->context_->limits.http2_idle;
    net::steady_timer timer(c->executor_);
    while (!c->dead_) {
      const auto now = std::chrono::steady_clock::now();
      std::chrono::steady_clock::time_point next;
      if (c->serving()) {
        // While requests are served the connection is not idle, however
        // long its client is silent: look again a whole idle time from
        // now, never at an instant already past.
        next = std::max(now, c->last_activity_) + idle;
      } else if (c->unacknowledged(now)) {
        // Its client is still taking what the socket holds (the write
        // bound judges how it does): looked at again as the link's watch
        // looks.
        next = std::max(*c->link_.progress().next_look(), now + std::chrono::milliseconds(1));
      } else {
        const auto from = std::max(c->last_activity_, c->link_.settled());
        if (now >= from + idle) {
          c->stop();
          co_return;
        }
        next = from + idle;
      }
      timer.expires_at(next);
      co_await timer.async_wait(kTuple);
    }
  };
  co_await (loop(self) || self->writer_done_->wait());
}

// Whether the socket holds bytes its client has not acknowledged, looking
// at `now`.
bool Http2Connection::unacknowledged(std::chrono::steady_clock::time_point now) {
  if (dead_ || !socket_.is_open()) return false;
  link_.look(socket_.native_handle(), now);
  return link_.waiting();
}

// A stream answered while its request body is still coming: the rest is
// read and dropped, its window opened as it comes (on_data_chunk_recv),
// so that a client that sends the whole body before it reads the answer
// reaches it. Once the body has ended the stream closes by itself; at
// the request deadline, or past the bytes allowed, it is reset with
// NO_ERROR, which asks a client to stop sending without failing the
// answer it has.
net::awaitable<void> Http2Connection::linger(std::shared_ptr<Http2Connection> self,
                                             std::shared_ptr<H2Stream> s) {
  const auto until = s->opened + self->context_->limits.body_time;
  const std::uint64_t allowed = self->context_->limits.early_answer_discard;
  while (!self->dead_ && !s->closed && s->discarded <= allowed &&
         std::chrono::steady_clock::now() < until) {
    co_await s->body_notify.wait_until(until);
  }
  if (self->dead_ || s->closed) co_return;
  nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  self->write_notify_.notify();
}

net::awaitable<void> Http2Connection::write_loop(std::shared_ptr<Http2Connection> self) {
  std::string batch;
  // The session or the socket failed: the connection ends at once.
  bool failed = false;
  while (!self->dead_) {
    batch.clear();
    bool fatal = false;
    while (batch.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(self->session_, &data);
      if (n < 0) {
        fatal = true;
        break;
      }
      if (n == 0) break;
      batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      self->produced_ += static_cast<std::uint64_t>(n);
      self->place_sent_answers();
    }
    self->place_sent_answers();
    self->after_session_call();
    if (!batch.empty()) {
      if (!co_await self->write_watched(batch)) {
        failed = true;
        break;
      }
      continue;
    }
    failed = fatal;
    if (fatal || self->read_done_) break;
    if (nghttp2_session_want_read(self->session_) == 0 &&
        nghttp2_session_want_write(self->session_) == 0) {
      break;
    }
    co_await self->write_notify_.wait();
  }
  boost::system::error_code ec;
  if (!failed && !self->peer_closed_ && self->cut_ == WriteCut::none && self->socket_.is_open()) {
    // The connection ends on the server's side (a GOAWAY when idle, shed
    // or stopping, a protocol error): the reader stops, and the socket
    // lingers until its client has what it holds.
    self->read_done_ = true;
    self->socket_.cancel(ec);
    const WriteCut cut =
        co_await close_lingering(self->socket_, self->link_, self->context_->limits.early_answer_discard);
    if (self->cut_ == WriteCut::none) self->cut_ = cut;
  }
  self->socket_.shutdown(net::ip::tcp::socket::shutdown_both, ec);
  self->socket_.close(ec);
  self->read_done_ = true;
  self->writer_done_->set();
}

// Answers whose last frame was made since the last look end at the bytes
// made so far; those whose client acknowledged their last byte go.
void Http2Connection::place_sent_answers() {
  for (const auto& s : sent_) {
    unconfirmed_.push_back(Unconfirmed{produced_, s->request_id, s->head.method, s->route, s->out.size(),
                                       s->out.delivered()});
  }
  sent_.clear();
  const std::uint64_t acked = link_.acknowledged();
  while (!unconfirmed_.empty() && unconfirmed_.front().end <= acked) unconfirmed_.pop_front();
}

// Work that must not run inside nghttp2's callbacks: starting handlers,
// cancelling the tasks of closed streams, resetting answered streams.
void Http2Connection::after_session_call() {
  if (dead_) return;
  auto ready = std::move(ready_);
  ready_.clear();
  auto closed = std::move(closed_);
  closed_.clear();
  for (auto& s : closed) finish_closed(s);
  auto answered = std::move(answered_);
  answered_.clear();
  for (auto& s : answered) net::co_spawn(executor_, linger(shared_from_this(), s), net::detached);
  for (auto& s : ready) {
    if (s->closed) continue;
    net::co_spawn(executor_, handle_stream(shared_from_this(), s), net::detached);
  }
  if (serving()) {
    registration_.busy();
  } else {
    registration_.idle();
  }
}

// What a closed stream holds goes at once, whoever still holds the
// stream: its answer's bytes with the account they were counted on, and
// its producer, handler and tasks are told to stop.
void Http2Connection::let_go(H2Stream& s) {
  s.gone->set();
  s.out.clear();
  s.account.reset();
  if (s.receiver) s.receiver->close();
  s.body_notify.notify();
  s.drained.notify();
  s.write_began.notify();
}

void Http2Connection::finish_closed(const std::shared_ptr<H2Stream>& s) {
  let_go(*s);
  // Bytes the handler never read still count against the connection.
  if (!s->body.empty()) {
    nghttp2_session_consume_connection(session_, s->body.size());
    drop_unread(*s);
  }
  streams_.erase(s->id);
  frames_read_.forget(s->id);
  if (writing_streams() == 0) data_idle();
  // The idle time runs from when the last request ended.
  if (s->dispatched && !serving()) last_activity_ = std::chrono::steady_clock::now();
}

// Whether a stream reached a handler and is still open: its handler and
// response are bounded by their deadlines. A stream whose head never
// completed holds nothing and keeps no connection open.
bool Http2Connection::serving() const {
  return std::any_of(streams_.begin(), streams_.end(),
                     [](const auto& entry) { return entry.second->dispatched; });
}

// Frees what a stream received and its handler did not read, counted as
// body memory given back (the idle reclaim follows that count).
void Http2Connection::drop_unread(H2Stream& s) {
  if (!s.body.empty()) s.body_cut = true;
  context_->body_bytes->give_back(s.body.size());
  s.body.clear();
}

void Http2Connection::teardown() {
  dead_ = true;
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    if (cut_ != WriteCut::none && s->answering && !s->closed) report_cut(*s, cut_);
    drop_unread(*s);
    s->closed = true;
    let_go(*s);
  }
  // Answers whose last frames the socket held when the connection was cut
  // were cut with it, though their streams had ended.
  if (cut_ != WriteCut::none) {
    const std::uint64_t acked = link_.acknowledged();
    for (const Unconfirmed& u : unconfirmed_) {
      if (u.end > acked) server::http::report_cut(CutAnswer{u.request_id, u.method, u.route, "http2", u.bytes, u.size, cut_});
    }
  }
  unconfirmed_.clear();
}

net::awaitable<void> Http2Connection::handle_stream(std::shared_ptr<Http2Connection> self,
                                                    std::shared_ptr<H2Stream> s) {
  if (s->head.too_large) {
    // Refused on its stream alone: the connection's other streams and its
    // header compression state go on.
    s->body_wanted = false;
    Response refused;
    refused.status = 431;
    self->submit(s, std::move(refused));
    co_return;
  }
  Request request;
  request.method = s->head.method;
  std::size_t q = s->head.path.find('?');
  request.path = s->head.path.substr(0, q);
  if (q != std::string::npos) request.query = s->head.path.substr(q + 1);
  request.headers = s->head.headers;
  request.protocol = Protocol::http2;
  request.peer_address = self->peer_.address;
  request.peer_is_local = self->peer_.is_local;
  const Router& router = *self->context_->router;
  Router::Resolved resolved = router.resolve(request.method, request.path);
  std::optional<std::uint64_t> limit;
  if (resolved.kind == Router::Resolved::Kind::route) limit = resolved.route->options.body_limit;
  H2Body body(*self, s, limit);
  request.body = &body;
  // A client that resets the stream cancels its handler.
  auto outcome = co_await (run_handler(router, request, resolved) || s->gone->wait());
  if (outcome.index() == 1) co_return;
  Response response = std::move(std::get<0>(outcome));
  s->body_wanted = false;
  if (self->dead_ || s->closed) {
    if (response.stream) response.stream->close();
    co_return;
  }
  // What the handler left unread is acknowledged now, so the client's
  // window stays open.
  if (!s->body.empty()) {
    self->consume(s->id, s->body.size());
    self->drop_unread(*s);
  }
  s->route = route_pattern(resolved);
  s->request_id = response_header(response, "x-request-id").value_or("");
  // A whole answer stays charged to its request until it is out.
  if (!response.stream && !response.body.empty()) {
    s->account = body.account();
    if (s->account) s->account->hold_answer(jsonio::string_bytes(response.body.capacity()));
  }
  self->submit(s, std::move(response));
}

void Http2Connection::submit(const std::shared_ptr<H2Stream>& s, Response response) {
  std::string status = std::to_string(response.status);
  std::vector<std::string> names;
  names.reserve(response.headers.size());
  std::vector<nghttp2_nv> nva;
  nva.reserve(response.headers.size() + 1);
  auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                      name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  nva.push_back(nv(":status", status));
  for (const HeaderField& h : response.headers) {
    std::string name = h.name;
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Connection-specific headers do not exist in HTTP/2.
    if (name == "connection" || name == "keep-alive" || name == "transfer-encoding" ||
        name == "upgrade" || name == "proxy-connection") {
      continue;
    }
    names.push_back(std::move(name));
    nva.push_back(nv(names.back(), h.value));
  }
  const bool streamed = response.stream != nullptr;
  const bool data = streamed || !response.body.empty();
  s->receiver = std::move(response.stream);
  int rv;
  if (!data) {
    rv = nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), nullptr);
  } else {
    const auto now = std::chrono::steady_clock::now();
    if (s->out.hold(std::move(response.body), !streamed, now)) data_.begin(now);
    nghttp2_data_provider provider;
    provider.source.ptr = s.get();
    provider.read_callback = &read_body;
    rv = nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), &provider);
  }
  if (rv != 0) {
    if (s->receiver) s->receiver->close();
    report_cut(*s, WriteCut::head_refused);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
  } else if (data) {
    s->answering = true;
    net::co_spawn(executor_, bound_writes(shared_from_this(), s), net::detached);
    if (s->receiver) net::co_spawn(executor_, pump(shared_from_this(), s), net::detached);
  }
  write_notify_.notify();
}

// Moves chunks of a streamed body to nghttp2, waiting while the client
// lags (flow control leaves the queued bytes unsent).
net::awaitable<void> Http2Connection::pump(std::shared_ptr<Http2Connection> self,
                                           std::shared_ptr<H2Stream> s) {
  co_await (pump_body(self, s) || s->gone->wait());
}

net::awaitable<void> Http2Connection::pump_body(std::shared_ptr<Http2Connection> self,
                                                std::shared_ptr<H2Stream> s) {
  BodyChunk chunk;
  while (!self->dead_ && !s->closed) {
    if (s->out.full()) {
      co_await s->drained.wait();
      continue;
    }
    BodyReceiver::Status status = co_await s->receiver->receive(chunk);
    if (self->dead_ || s->closed) break;
    const auto now = std::chrono::steady_clock::now();
    bool began = false;
    if (status == BodyReceiver::Status::chunk) {
      began = s->out.append(chunk.bytes(), now);
    } else if (status == BodyReceiver::Status::end) {
      began = s->out.end(now);
    } else {
      s->aborted = true;
    }
    if (began) {
      self->data_.begin(now);
      s->write_began.notify();
    }
    nghttp2_session_resume_data(self->session_, s->id);
    self->write_notify_.notify();
    if (status != BodyReceiver::Status::chunk) break;
  }
}

Http2Connection& Http2Connection::self_of(void* user_data) {
  return *static_cast<Http2Connection*>(user_data);
}

std::shared_ptr<H2Stream> Http2Connection::stream_of(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

int Http2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Http2Connection& c = self_of(user_data);
  c.streams_[frame->hd.stream_id] =
      std::make_shared<H2Stream>(frame->hd.stream_id, c.executor_, c.context_->limits.write_pace());
  return 0;
}

int Http2Connection::on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
  self_of(user_data).header_meter_.frame(*hd);
  return 0;
}

int Http2Connection::on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                               std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                               std::uint8_t, void* user_data) {
  if (int stop = self_of(user_data).header_meter_.field(session, namelen, valuelen)) return stop;
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  // Trailers are judged as the head is, and not kept.
  if (!field_allowed(n, v)) return refuse_malformed(session, frame->hd.stream_id);
  auto s = self_of(user_data).stream_of(frame->hd.stream_id);
  if (!s || s->dispatched) return 0;
  s->head.add(n, v);
  return 0;
}

// A field nghttp2 finds invalid (a value with a blank at either end or a
// control byte, a name with a byte no name may hold) was decoded all the
// same; the request is malformed, and nghttp2 resets its stream with
// PROTOCOL_ERROR once told so. Left alone, nghttp2 would drop the field
// and serve the request without it.
int Http2Connection::on_invalid_header(nghttp2_session* session, const nghttp2_frame*, const std::uint8_t*,
                                       std::size_t namelen, const std::uint8_t*, std::size_t valuelen, std::uint8_t,
                                       void* user_data) {
  if (int stop = self_of(user_data).header_meter_.field(session, namelen, valuelen)) return stop;
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

int Http2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  Http2Connection& c = self_of(user_data);
  if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
    // A window reopened for bytes the client took: it read that far, and
    // its connection moves, though no frame may go until its turn comes.
    const auto bytes = static_cast<std::uint32_t>(frame->window_update.window_size_increment);
    c.frames_read_.reopened(frame->hd.stream_id, bytes);
    c.data_.sent(bytes, std::chrono::steady_clock::now());
  }
  auto s = c.stream_of(frame->hd.stream_id);
  if (!s) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) &&
      !s->dispatched) {
    s->dispatched = true;
    c.ready_.push_back(s);
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    s->body_end = true;
    s->body_notify.notify();
  }
  return 0;
}

int Http2Connection::on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                        const std::uint8_t* data, std::size_t len, void* user_data) {
  Http2Connection& c = self_of(user_data);
  auto s = c.stream_of(stream_id);
  if (!s || !s->body_wanted) {
    nghttp2_session_consume(session, stream_id, len);
    if (s) {
      s->discarded += len;
      if (s->discarded > c.context_->limits.early_answer_discard) s->body_notify.notify();
    }
    return 0;
  }
  s->body.append(reinterpret_cast<const char*>(data), len);
  s->body_notify.notify();
  return 0;
}

// An answer's last frame was made: from here its bytes are the socket's,
// and a cut of the connection before its client has them cuts the answer
// (`place_sent_answers`). A response sent whole while its request body is
// still coming (the handler refused it, or answered at the deadline): the
// stream lingers, then ends.
int Http2Connection::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  Http2Connection& c = self_of(user_data);
  auto s = c.stream_of(frame->hd.stream_id);
  if (!s) return 0;
  if (std::exchange(s->answering, false)) c.sent_.push_back(s);
  if (!s->body_end && !s->closed) c.answered_.push_back(s);
  return 0;
}

// A response head nghttp2 would not send (a header block past what it
// sends) leaves the stream open with no frame: it is reset instead, and
// the answer counted as cut.
int Http2Connection::on_frame_not_send(nghttp2_session* session, const nghttp2_frame* frame, int, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_RESPONSE) return 0;
  Http2Connection& c = self_of(user_data);
  auto s = c.stream_of(frame->hd.stream_id);
  if (!s || s->closed) return 0;
  c.report_cut(*s, WriteCut::head_refused);
  s->answering = false;
  nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
  return 0;
}

int Http2Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                                     void* user_data) {
  Http2Connection& c = self_of(user_data);
  auto s = c.stream_of(stream_id);
  if (!s) return 0;
  s->closed = true;
  c.closed_.push_back(s);
  return 0;
}

ssize_t Http2Connection::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                   std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
  auto* s = static_cast<H2Stream*>(source->ptr);
  if (s->aborted) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (std::min(length, s->out.queued()) == 0 && !s->out.ending()) return NGHTTP2_ERR_DEFERRED;
  Http2Connection& c = self_of(user_data);
  const auto now = std::chrono::steady_clock::now();
  const StreamOut::Taken taken = s->out.take(buf, length, now);
  c.data_.sent(taken.bytes, now);
  if (taken.bytes > 0) s->last_frame = c.frames_read_.made(s->id, taken.bytes);
  if (c.writing_streams() == 0) c.data_idle();
  if (taken.ended) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    s->account.reset();
  }
  if (!s->out.full()) s->drained.notify();
  // A frame that showed a window below the floor makes the stream due
  // now.
  if (s->out.cut(now) != WriteCut::none) s->write_began.notify();
  return static_cast<ssize_t>(taken.bytes);
}

H2Body::H2Body(Http2Connection& connection, std::shared_ptr<H2Stream> stream,
               std::optional<std::uint64_t> limit)
    : connection_(connection),
      stream_(std::move(stream)),
      limit_(limit),
      bounds_(connection.context_->limits, connection.body_bytes_held_, connection.context_->body_bytes,
              stream_->opened) {}

net::awaitable<common::Expected<std::size_t, BodyError>> H2Body::read_some(std::string& out,
                                                                           std::size_t max) {
  if (failed_) co_return common::unexpected(*failed_);
  if (limit_) {
    auto declared = declared_length();
    if (declared && *declared > *limit_) {
      failed_ = BodyError::limit_exceeded;
      co_return common::unexpected(*failed_);
    }
  }
  while (true) {
    if (!stream_->body.empty()) {
      std::size_t n = std::min(max == 0 ? std::size_t{1} : max, stream_->body.size());
      const auto declared = declared_length();
      if (auto refused = bounds_.make_room(out, consumed_, n, declared ? declared : limit_)) {
        failed_ = *refused;
        co_return common::unexpected(*failed_);
      }
      stream_->body.take(out, n);
      connection_.consume(stream_->id, n);
      consumed_ += n;
      if (limit_ && consumed_ > *limit_) {
        failed_ = BodyError::limit_exceeded;
        co_return common::unexpected(*failed_);
      }
      co_return n;
    }
    if (stream_->body_end && !stream_->body_cut) co_return std::size_t{0};
    if (stream_->body_cut || stream_->closed || connection_.dead_) {
      failed_ = BodyError::failed;
      co_return common::unexpected(*failed_);
    }
    auto until = bounds_.read_until(consumed_);
    if (std::chrono::steady_clock::now() >= until ||
        !co_await stream_->body_notify.wait_until(until)) {
      if (std::chrono::steady_clock::now() < until) continue;
      failed_ = BodyError::timed_out;
      co_return common::unexpected(*failed_);
    }
  }
}

}  // namespace http2_detail

boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string initial,
                                         std::shared_ptr<ServerContext> context, PeerInfo peer) {
  auto connection =
      std::make_shared<http2_detail::Http2Connection>(std::move(socket), std::move(context), std::move(peer));
  co_await connection->run(std::move(initial));
}

}  // namespace server::http

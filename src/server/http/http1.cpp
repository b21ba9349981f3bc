// HTTP/1.1 sessions on Boost.Beast: one coroutine per connection that reads
// a request head, runs the route (which reads the body on demand), writes
// the response (whole, or chunked from a body stream) and goes on while the
// connection is kept alive.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "jsonio/budget.h"
#include "server/http/connection.h"
#include "server/http/gathered_write.h"
#include "server/http/h1_request.h"
#include "server/http/linger.h"
#include "server/http/paced_write.h"
#include "server/http/peer_hangup.h"
#include "server/http/upgrade.h"

namespace server::http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace net::experimental::awaitable_operators;
using Parser = H1Parser;

constexpr auto kIdleTimeout = std::chrono::seconds(75);
constexpr auto kBodyReadTimeout = std::chrono::seconds(60);
constexpr std::size_t kReadBuffer = 64 * 1024;
// After a response that left part of the request body unread, the rest is
// read and dropped before closing (up to the byte bound, within the body's
// time), so that the client, still sending, is not reset before it reads
// the response; a client silent this long has stopped sending.
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr std::size_t kLingerRead = 64 * 1024;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);


class Http1Body final : public BodySource {
 public:
  // `request` is the head the parser read.
  Http1Body(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser, const Request& request,
            std::optional<std::uint64_t> limit, ServerContext& context,
            std::uint64_t& connection_held, FramingBytes& framing)
      : stream_(stream), buffer_(buffer), parser_(parser), reader_(parser, limit), framing_(framing), limit_(limit),
        write_time_(context.limits.write_time),
        bounds_(context.limits, connection_held, context.body_bytes, std::chrono::steady_clock::now()),
        finished_(std::make_shared<runtime::Event>()) {
    expect_continue_ = parser_.get().version() >= 11 && request.headers.has_token("expect", "100-continue");
    if (parser_.is_done()) finished_->set();
  }

  boost::asio::awaitable<common::Expected<std::size_t, BodyError>> read_some(
      std::string& out, std::size_t max) override {
    if (failed_) co_return common::unexpected(*failed_);
    if (parser_.is_done()) co_return std::size_t{0};
    if (limit_) {
      auto declared = declared_length();
      if (declared && *declared > *limit_) co_return fail(BodyError::limit_exceeded);
    }
    if (expect_continue_) {
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(write_time_);
      auto [ec, n] = co_await net::async_write(stream_, net::buffer(kContinue), kTuple);
      stream_.expires_never();
      if (ec) co_return fail(BodyError::failed);
    }
    std::size_t want = max == 0 ? 1 : max;
    // Never more room than the declared body still needs: the caller's
    // string keeps what is asked for here as its capacity.
    if (auto left = parser_.content_length_remaining(); left && *left > 0) {
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *left));
    }
    if (limit_) {
      // One byte past the limit shows an overlong body.
      std::uint64_t room = *limit_ + 1 - std::min<std::uint64_t>(consumed_, *limit_);
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, room));
    }
    if (auto refused = bounds_.make_room(out, consumed_, want, most())) co_return fail(*refused);
    std::size_t old = out.size();
    out.resize(old + want);
    std::size_t got = 0;
    net::steady_timer alarm(stream_.get_executor());
    // Bytes read past the head (or the last body read) go to the parser
    // before any more are read.
    bool read_more = buffer_.size() == 0;
    while (true) {
      if (!read_more) {
        const net::const_buffer data = buffer_.data();
        const BodyStep step = reader_.put(std::string_view(static_cast<const char*>(data.data()), data.size()),
                                          out.data() + old, want);
        buffer_.consume(step.taken);
        got = step.filled;
        // What waits for more is framing: a chunk line or a trailer section.
        framing_.hold(step.more ? buffer_.size() : 0);
        if (step.refusal != 0) {
          out.resize(old);
          refusal_ = step.refusal;
          co_return fail(BodyError::failed);
        }
        if (step.over_limit) {
          out.resize(old);
          co_return fail(BodyError::limit_exceeded);
        }
        if (got > 0 || parser_.is_done()) break;
        // Framing taken with more bytes behind it: those go to the parser.
        if (!step.more && step.taken > 0 && buffer_.size() > 0) continue;
      }
      read_more = false;
      // Each read waits at most until the request deadline, sooner for a
      // body that keeps below the minimum rate; the response still goes out
      // on the connection.
      alarm.expires_at(bounds_.read_until(consumed_));
      stream_.expires_after(kBodyReadTimeout);
      auto read = co_await (
          stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadBuffer)), kTuple) ||
          alarm.async_wait(kTuple));
      stream_.expires_never();
      if (read.index() == 1) {
        out.resize(old);
        co_return fail(BodyError::timed_out);
      }
      auto [ec, n] = std::get<0>(read);
      if (ec) {
        out.resize(old);
        co_return fail(BodyError::failed);
      }
      buffer_.commit(n);
    }
    out.resize(old + got);
    consumed_ += got;
    if (limit_ && consumed_ > *limit_) co_return fail(BodyError::limit_exceeded);
    if (parser_.is_done()) finished_->set();
    co_return got;
  }

  // The status the body's framing was refused with (the connection answers
  // it and closes), or 0.
  unsigned refusal() const { return refusal_; }

  std::optional<std::uint64_t> declared_length() const override {
    auto n = parser_.content_length();
    if (!n) return std::nullopt;
    return static_cast<std::uint64_t>(*n);
  }

  void limit(std::uint64_t most) override {
    limit_ = std::min(most, limit_.value_or(most));
    reader_.limit(*limit_);
  }

  std::optional<BodyError> hold(std::uint64_t total) override { return bounds_.hold(total); }
  std::shared_ptr<RequestAccount> account() override { return bounds_.account(); }

  // The handler is done with the body.
  void release() { bounds_.release(); }

  // Completes once the whole body has been read.
  boost::asio::awaitable<void> finished() {
    auto f = finished_;
    co_await f->wait();
  }

 private:
  // The most the body can be: what it declares, else the limit.
  std::optional<std::uint64_t> most() const {
    if (auto declared = declared_length()) return declared;
    return limit_;
  }

  common::Unexpected<BodyError> fail(BodyError e) {
    failed_ = e;
    return common::unexpected(e);
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  BodyReader reader_;
  FramingBytes& framing_;
  std::optional<std::uint64_t> limit_;
  ServerLimits::Duration write_time_;
  BodyBounds bounds_;
  std::uint64_t consumed_ = 0;
  bool expect_continue_ = false;
  std::optional<BodyError> failed_;
  unsigned refusal_ = 0;
  std::shared_ptr<runtime::Event> finished_;
};

// An answer being written when the run time goes with a stop (its client
// read it more slowly than the stop's graces allowed) is cut by the stop:
// its line and count are given as the connection's frame is destroyed.
class WriteUnderWay {
 public:
  WriteUnderWay(std::string request_id, std::string method, std::string route, const WriteProgress& progress,
                const std::optional<std::uint64_t>& size)
      : request_id_(std::move(request_id)),
        method_(std::move(method)),
        route_(std::move(route)),
        progress_(progress),
        size_(size) {}
  WriteUnderWay(const WriteUnderWay&) = delete;
  WriteUnderWay& operator=(const WriteUnderWay&) = delete;
  ~WriteUnderWay() {
    if (ended_) return;
    report_cut(CutAnswer{request_id_, method_, route_, "http1", progress_.delivered(), size_, WriteCut::stopped});
  }
  // The write ended, whole or not, while the run time was there.
  void ended() { ended_ = true; }

 private:
  std::string request_id_;
  std::string method_;
  std::string route_;
  const WriteProgress& progress_;
  const std::optional<std::uint64_t>& size_;
  bool ended_ = false;
};

class Http1Connection final : public Connection,
                              public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(net::ip::tcp::socket socket, std::shared_ptr<ServerContext> context,
                  PeerInfo peer)
      : executor_(socket.get_executor()),
        stream_(std::move(socket)),
        context_(std::move(context)),
        peer_(std::move(peer)),
        stopping_event_(std::make_shared<runtime::Event>()) {}

  void stop() override {
    stopping_event_->set();
    net::post(executor_, [self = shared_from_this()] {
      self->stopping_ = true;
      if (self->idle_ && !self->upgraded_) self->stream_.cancel();
    });
  }

  // A connection whose socket still holds bytes of its last answer that
  // its client has not acknowledged is not idle yet: closing it would free
  // nothing until the client has them (see `close`), so it goes to the back
  // of the idle ones instead.
  void shed() override {
    net::post(executor_, [self = shared_from_this()] {
      if (!self->idle_ || self->upgraded_) return;
      if (unacknowledged_bytes(self->stream_.socket().native_handle()) != 0) {
        self->registration_.requeue();
        return;
      }
      self->stopping_ = true;
      self->stream_.cancel();
    });
  }

  net::awaitable<void> run(std::string initial) {
    registration_ = context_->connections.add(shared_from_this());
    co_await serve(std::move(initial));
    registration_ = ConnectionSet::Registration();
  }

 private:
  enum class Outcome { keep_alive, close, gone, upgraded, refused };

  net::awaitable<void> serve(std::string initial) {
    buffer_.commit(net::buffer_copy(buffer_.prepare(initial.size()), net::buffer(initial)));
    while (!stopping_) {
      // Beast sizes each read by the buffer's free capacity: room for large
      // reads keeps a body upload from being taken in small pieces.
      buffer_.reserve(kReadBuffer);
      Parser parser;
      configure_parser(parser);
      registration_.idle();
      idle_ = true;
      Head head = co_await read_head(parser);
      idle_ = false;
      if (!head.read) break;
      registration_.busy();
      if (head.refusal == 0) head.refusal = head_refusal(parser.get()).value_or(0);
      if (head.refusal != 0) {
        co_await refuse(head.refusal);
        co_return;
      }
      Outcome outcome = co_await serve_one(parser);
      if (outcome == Outcome::upgraded || outcome == Outcome::refused) co_return;
      if (outcome == Outcome::gone) {
        // The client left, or its answer was cut: nothing is owed to it.
        boost::system::error_code ignored;
        stream_.socket().close(ignored);
        co_return;
      }
      if (outcome == Outcome::close) {
        co_await close(!parser.is_done());
        co_return;
      }
    }
    co_await close(false);
  }

  struct Head {
    bool read = false;      // a head came, whole or refused
    unsigned refusal = 0;   // the status it is refused with, if any
  };

  // Reads the next request's head into `parser`, taking nothing after it:
  // the bytes that follow are the body, or the next request, only once the
  // head is known to frame them. Nothing read when the client left, stayed
  // silent past the idle time, or the connection was stopped.
  net::awaitable<Head> read_head(Parser& parser) {
    HeadReader reader;
    Head head;
    stream_.expires_after(kIdleTimeout);
    while (true) {
      if (buffer_.size() > 0) {
        const net::const_buffer data = buffer_.data();
        const HeadStep step =
            reader.put(std::string_view(static_cast<const char*>(data.data()), data.size()), parser);
        if (step.kind == HeadStep::Kind::refused) {
          head = {true, step.status};
          break;
        }
        if (step.kind == HeadStep::Kind::whole) {
          buffer_.consume(step.taken);
          head.read = true;
          break;
        }
        // An unfinished head is held.
        framing_.hold(buffer_.size());
      }
      // The reader refuses a head past its limit before another read: what
      // a head holds is bounded by the limit and one read.
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadBuffer)),
                                                      kTuple);
      if (ec) break;
      buffer_.commit(n);
    }
    stream_.expires_never();
    framing_.hold(0);
    co_return head;
  }

  net::awaitable<Outcome> serve_one(Parser& parser) {
    written_.reset();
    auto& msg = parser.get();
    Request request;
    fill_request_head(msg, request);
    request.protocol = Protocol::http1;
    request.peer_address = peer_.address;
    request.peer_is_local = peer_.is_local;

    const Router& router = *context_->router;
    Router::Resolved resolved = router.resolve(request.method, request.path);
    const Route* route = resolved.kind == Router::Resolved::Kind::route ? resolved.route : nullptr;

    if (route && route->options.upgrade && asks_upgrade(msg, request)) {
      request.params = resolved.params;
      upgraded_ = true;
      // The handshake reads the first line of each; the lines are one list.
      join_field_lines(msg, bhttp::field::connection);
      join_field_lines(msg, bhttp::field::upgrade);
      auto upgraded = std::make_unique<UpgradedStream>(std::move(stream_), parser.release(),
                                                       std::move(buffer_), stopping_event_);
      std::exception_ptr failure;
      try {
        co_await route->options.upgrade(request, std::move(upgraded));
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) report_handler_failure(resolved, failure, co_await net::this_coro::cancellation_state);
      co_return Outcome::upgraded;
    }

    Http1Body body(stream_, buffer_, parser, request,
                   route ? route->options.body_limit : std::optional<std::uint64_t>(), *context_,
                   body_bytes_held_, framing_);
    request.body = &body;
    unsigned version = msg.version();
    bool keep_alive = parser.keep_alive();

    std::optional<Response> handled;
    if (parser.is_done()) {
      handled = co_await run_watched(router, request, resolved);
    } else {
      handled = co_await run_racing(router, request, resolved, body);
    }
    if (!handled) co_return Outcome::gone;
    body.release();
    if (unsigned status = body.refusal(); status != 0) {
      // Framing past its bounds is answered as a bad head is, whatever the
      // handler made of the body that broke off; the connection closes.
      co_await refuse(status);
      co_return Outcome::refused;
    }
    Response response = std::move(*handled);
    // A whole answer stays charged to its request until it is written (the
    // body, and so the account, lives until then): unread answers are held
    // to the process's bound as the copies that made them were.
    if (!response.stream) body.account()->hold_answer(jsonio::string_bytes(response.body.capacity()));

    keep_alive = keep_alive && !stopping_ && parser.is_done();
    bool written = false;
    WriteProgress progress(context_->limits.write_pace());
    AckedBytes acked;
    std::optional<std::uint64_t> size;
    WriteUnderWay under_way(std::string(response_header(response, "x-request-id").value_or("")), request.method,
                            route_pattern(resolved), progress, size);
    if (response.stream) {
      // A stream holds the connection for long and reads nothing more
      // than its departure: the read room goes back until the next request.
      if (parser.is_done()) buffer_.shrink_to_fit();
      if (response.stream_length) {
        // A whole answer read in place (a stored reply): written as a whole
        // body is, to a client that has only closed its sending side too.
        written = co_await write_stream(response, version, keep_alive, progress, acked, size);
      } else {
        auto streamed =
            co_await (write_stream(response, version, keep_alive, progress, acked, size) || watch_peer_gone(body));
        written = streamed.index() == 0 && std::get<0>(streamed);
      }
      response.stream->close();
    } else {
      written = co_await write_whole(response, version, keep_alive, progress, acked, size);
    }
    under_way.ended();
    if (!written) {
      // An answer the write bound cut, or whose head the library refused,
      // leaves its line; one whose client left is the client's doing.
      const WriteCut why = head_refused_ ? WriteCut::head_refused : progress.cut(std::chrono::steady_clock::now());
      if (why != WriteCut::none) {
        report_cut(CutAnswer{response_header(response, "x-request-id").value_or(""), request.method,
                             route_pattern(resolved), "http1", progress.delivered(), size, why});
      }
      co_return Outcome::gone;
    }
    written_ = Written{std::string(response_header(response, "x-request-id").value_or("")), request.method,
                       route_pattern(resolved), size, acked.written()};
    co_return keep_alive ? Outcome::keep_alive : Outcome::close;
  }

  // Runs the handler of a request whose body is still to be read, racing
  // it against the client's departure (watched once the body is in).
  net::awaitable<std::optional<Response>> run_racing(const Router& router, Request& request,
                                                     const Router::Resolved& resolved,
                                                     Http1Body& body) {
    auto handled = co_await (run_handler(router, request, resolved) || watch_peer_gone(body));
    if (handled.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(handled));
  }

  // The same for a request read whole, the usual case, at the cost of one
  // socket wait: a client that closes its side cancels the handler; none
  // when it did.
  net::awaitable<std::optional<Response>> run_watched(const Router& router, Request& request,
                                                      const Router::Resolved& resolved) {
    auto watch = std::make_shared<DepartureWatch>();
    watch_departure(watch);
    std::tuple<std::exception_ptr, Response> result = co_await net::co_spawn(
        executor_, run_handler(router, request, resolved),
        net::bind_cancellation_slot(watch->cancel.slot(), kTuple));
    watch->done = true;
    if (watch->armed) {
      // Only the departure wait is pending on the socket now.
      boost::system::error_code ignored;
      stream_.socket().cancel(ignored);
    }
    if (watch->gone || std::get<0>(result)) co_return std::nullopt;
    co_return std::move(std::get<1>(result));
  }

  struct DepartureWatch {
    net::cancellation_signal cancel;
    bool armed = false;
    bool done = false;
    bool gone = false;
  };

  void watch_departure(const std::shared_ptr<DepartureWatch>& watch) {
    watch->armed = true;
    stream_.socket().async_wait(
        net::ip::tcp::socket::wait_read,
        [watch, self = shared_from_this()](boost::system::error_code ec) {
          watch->armed = false;
          if (watch->done || ec) return;
          char c;
          ssize_t r = ::recv(self->stream_.socket().native_handle(), &c, 1,
                             MSG_PEEK | MSG_DONTWAIT);
          if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            self->watch_departure(watch);
            return;
          }
          // Bytes ahead (a pipelined request) mean the client is still
          // there: watching ends. End of stream or an error: it left.
          if (r > 0) return;
          watch->gone = true;
          watch->cancel.emit(net::cancellation_type::terminal);
        });
  }

  // False when the library refuses the head (a line past what it carries):
  // the answer is then cut before its first byte, never left hanging.
  template <class Message>
  bool fill(Message& msg, const Response& response, unsigned version, bool keep_alive) {
    try {
      msg.version(version);
      msg.result(response.status);
      for (const HeaderField& h : response.headers) msg.insert(h.name, h.value);
      msg.keep_alive(keep_alive);
      return true;
    } catch (const std::exception&) {
      head_refused_ = true;
      return false;
    }
  }

  // Writes a whole answer, head and body, from where the body lies, within
  // the write bound; `size` becomes the bytes it takes.
  net::awaitable<bool> write_whole(Response& response, unsigned version, bool keep_alive, WriteProgress& progress,
                                   AckedBytes& acked, std::optional<std::uint64_t>& size) {
    bhttp::response<bhttp::empty_body> msg;
    if (!fill(msg, response, version, keep_alive)) co_return false;
    if (response.status == 204 || response.status == 304) {
      // These carry no body and so no length: a 204 may not name one, and
      // a 304's would be the length of the body it stands for.
      response.body.clear();
    } else {
      msg.content_length(response.body.size());
    }
    GatheredWrite head;
    if (!serialize_head(msg, head)) co_return false;
    const std::vector<net::const_buffer>& head_bytes = head.buffers(false);
    std::vector<net::const_buffer> buffers(head_bytes.begin(), head_bytes.end());
    if (!response.body.empty()) buffers.push_back(net::buffer(response.body));
    size = net::buffer_size(buffers);
    net::steady_timer timer(executor_);
    co_return co_await write_paced(stream_.socket(), timer, buffers, progress, acked);
  }

  // The head's bytes as the serializer writes them.
  static bool serialize_head(bhttp::response<bhttp::empty_body>& msg, GatheredWrite& out) {
    bhttp::response_serializer<bhttp::empty_body> serializer(msg);
    serializer.split(true);
    boost::system::error_code ec;
    while (!serializer.is_header_done()) {
      std::size_t taken = 0;
      serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
        for (net::const_buffer b : beast::buffers_range_ref(buffers)) {
          out.add_prefix(std::string_view(static_cast<const char*>(b.data()), b.size()));
          taken += b.size();
        }
      });
      if (ec) return false;
      serializer.consume(taken);
    }
    return true;
  }

  // Writes the head, then every chunk of the body stream; false when the
  // client is gone or the stream was aborted (the connection then closes).
  // The writes of one answer share `progress`: its windows run while they
  // wait, not while the stream waits for its producer.
  net::awaitable<bool> write_stream(Response& response, unsigned version, bool& keep_alive, WriteProgress& progress,
                                    AckedBytes& acked, std::optional<std::uint64_t>& size) {
    const std::optional<std::uint64_t> length = response.stream_length;
    bool chunked = !length && version >= 11;
    // An HTTP/1.0 body of unknown length ends with the connection.
    if (!chunked && !length) keep_alive = false;
    bhttp::response<bhttp::empty_body> msg;
    if (!fill(msg, response, version, keep_alive)) co_return false;
    if (chunked) msg.chunked(true);
    if (length) msg.content_length(*length);
    GatheredWrite gathered;
    if (!serialize_head(msg, gathered)) co_return false;
    if (length) size = gathered.prefix_size() + *length;
    std::uint64_t written = 0;
    net::steady_timer timer(executor_);
    // The head goes out at once, with the chunks queued by then (a stream's
    // first frames).
    for (bool head = true;; head = false) {
      bool ended = false;
      if (!head) {
        BodyReceiver::Status status = co_await response.stream->receive(gathered.first());
        if (status == BodyReceiver::Status::aborted) co_return false;
        ended = status == BodyReceiver::Status::end;
      }
      if (!ended) {
        // Chunks the producer queued meanwhile (the frames of events already
        // in hand) go out in the same system call, and so does the body's end.
        gathered.take_queued(*response.stream);
        ended = response.stream->ended();
      }
      written += gathered.size();
      // Never past a declared length: the next response would be corrupted.
      if (length && written > *length) co_return false;
      if (ended) gathered.end_body();
      const std::vector<net::const_buffer>& buffers = gathered.buffers(chunked);
      const bool went = buffers.empty() || co_await write_paced(stream_.socket(), timer, buffers, progress, acked);
      gathered.written();
      if (!went) co_return false;
      // A body shorter than it declared leaves the connection unusable.
      if (ended) co_return !length || written == *length;
    }
  }

  // Completes when the client has closed its side while a request is being
  // answered. While the body is unread (a handler waiting for a permit or
  // the host before it reads), its bytes hide the close from a read: the
  // socket's hang-up tells it. Once the body is in, bytes ahead (a
  // pipelined request) mean the client is still there.
  // It usually loses its race: once the race is decided it ends quietly
  // rather than by an exception.
  net::awaitable<void> watch_peer_gone(Http1Body& body) {
    co_await net::this_coro::throw_if_cancelled(false);
    auto decided = [](const net::cancellation_state& state) {
      return state.cancelled() != net::cancellation_type::none;
    };
    auto& socket = stream_.socket();
    auto unread = co_await (body.finished() || wait_peer_hung_up(socket));
    if (unread.index() == 1 || decided(co_await net::this_coro::cancellation_state)) co_return;
    while (true) {
      if (decided(co_await net::this_coro::cancellation_state)) co_return;
      auto [ec] = co_await socket.async_wait(net::ip::tcp::socket::wait_read, kTuple);
      if (ec) co_return;
      char c;
      ssize_t r = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r == 0) co_return;
      if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        co_return;
      }
      runtime::Event never;
      co_await never.wait();
    }
  }

  net::awaitable<void> refuse(unsigned status) {
    bhttp::response<bhttp::string_body> msg;
    msg.version(11);
    msg.result(status);
    msg.keep_alive(false);
    msg.prepare_payload();
    stream_.expires_after(context_->limits.write_time);
    co_await bhttp::async_write(stream_, msg, kTuple);
    // What the client still sends is read and dropped for a while, so that
    // it reads the refusal rather than a reset.
    co_await close(true);
  }

  // Ends the connection so that what the socket holds reaches the client
  // (`close_lingering`); with `linger`, the rest of a request body still
  // coming is read and dropped first.
  net::awaitable<void> close(bool linger) {
    boost::system::error_code ec;
    auto& socket = stream_.socket();
    // What the socket holds of the last answer, as its client has taken it.
    SocketProgress link(context_->limits.write_pace());
    link.adopt(socket.native_handle(), std::chrono::steady_clock::now());
    const std::uint64_t held = unacknowledged_bytes(socket.native_handle());
    socket.shutdown(net::ip::tcp::socket::shutdown_send, ec);
    if (linger && !ec) {
      // Many clients may be sending at once (each refused while the process
      // is at its bound): each one's rest takes as long as they share the
      // loop, so the wait is for silence, not a fixed time.
      std::string buf(kLingerRead, '\0');
      std::uint64_t total = 0;
      const auto until = std::chrono::steady_clock::now() + context_->limits.body_time;
      while (total < context_->limits.early_answer_discard) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        stream_.expires_at(std::min(now + kLingerTime, until));
        auto [rec, n] = co_await stream_.async_read_some(net::buffer(buf), kTuple);
        if (rec) break;
        total += n;
      }
      stream_.expires_never();
    }
    const WriteCut cut = co_await close_lingering(socket, link, context_->limits.early_answer_discard);
    if (cut != WriteCut::none && written_) {
      const std::uint64_t lost = held - std::min(held, link.acknowledged());
      report_cut(CutAnswer{written_->request_id, written_->method, written_->route, "http1",
                           written_->bytes - std::min(written_->bytes, lost), written_->size, cut});
    }
  }

  net::any_io_executor executor_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<ServerContext> context_;
  PeerInfo peer_;
  std::shared_ptr<runtime::Event> stopping_event_;
  // Request-body bytes this connection's handler holds, and framing bytes
  // while they arrive.
  std::uint64_t body_bytes_held_ = 0;
  FramingBytes framing_{body_bytes_held_};
  ConnectionSet::Registration registration_;
  // The last answer written whole: its client may still be taking it from
  // the socket when the connection closes.
  struct Written {
    std::string request_id;
    std::string method;
    std::string route;
    std::optional<std::uint64_t> size;
    // Its bytes written to the socket, head and framing included.
    std::uint64_t bytes = 0;
  };
  std::optional<Written> written_;
  bool stopping_ = false;
  bool idle_ = false;
  bool upgraded_ = false;
  bool head_refused_ = false;
};

}  // namespace

boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket, std::string initial,
                                         std::shared_ptr<ServerContext> context, PeerInfo peer) {
  auto connection =
      std::make_shared<Http1Connection>(std::move(socket), std::move(context), std::move(peer));
  co_await connection->run(std::move(initial));
}

}  // namespace server::http

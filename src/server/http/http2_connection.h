#pragma once
// An HTTP/2 connection, declared for the two files that define it and for
// them alone: http2.cpp (its session, streams and answers) and
// http2_watch.cpp (the watch of its socket and the judgement of the
// streams waiting on it).

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/connection.h"
#include "server/http/h2_session.h"
#include "server/http/notify.h"
#include "server/http/paced_write.h"
#include "server/http/pending_body.h"
#include "server/http/stream_write.h"

namespace server::http::http2_detail {

namespace net = boost::asio;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

class Http2Connection;

struct H2Stream {
  H2Stream(std::int32_t stream_id, const net::any_io_executor& ex, WritePace pace)
      : id(stream_id),
        body_notify(ex),
        out(pace),
        drained(ex),
        write_began(ex),
        gone(std::make_shared<runtime::Event>()) {}
  std::int32_t id;
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  H2RequestHead head;
  bool dispatched = false;
  PendingBody body;
  bool body_end = false;
  // Received body bytes were dropped unread: what is left of the body reads
  // as failed, not as its end.
  bool body_cut = false;
  bool body_wanted = true;
  // Body bytes dropped after the answer went out.
  std::uint64_t discarded = 0;
  bool closed = false;
  Notify body_notify;
  // The answer on its way to the client, within the write bound; a stream
  // past it is reset.
  StreamOut out;
  // What a cut answer's line names.
  std::string route;
  std::string request_id;
  // Its answer's frames were submitted: until its last frame is made, the
  // answer is not whole at the client (nor after, until its client
  // acknowledged that frame's bytes: `Http2Connection::unconfirmed_`).
  bool answering = false;
  // The number of its last frame made (`FramesRead`); 0 before the first.
  std::uint64_t last_frame = 0;
  // Its cut was told: the stream's bound and the connection's may both
  // fire on one unread socket, and the answer is cut once.
  bool cut_told = false;
  bool aborted = false;
  std::shared_ptr<BodyReceiver> receiver;
  // The request's account while a whole answer waits in `out` for its
  // reader; let go once the answer is out or the stream closed.
  std::shared_ptr<RequestAccount> account;
  Notify drained;
  Notify write_began;
  // Set when the stream closes (answered, reset by the client, or the
  // connection ended): the stream's handler and body pump stop.
  std::shared_ptr<runtime::Event> gone;
};

class H2Body final : public BodySource {
 public:
  H2Body(Http2Connection& connection, std::shared_ptr<H2Stream> stream,
         std::optional<std::uint64_t> limit);

  net::awaitable<common::Expected<std::size_t, BodyError>> read_some(std::string& out,
                                                                     std::size_t max) override;
  std::optional<std::uint64_t> declared_length() const override {
    const std::string* v = stream_->head.headers.find("content-length");
    if (v == nullptr) return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
    return n;
  }
  void limit(std::uint64_t most) override { limit_ = std::min(most, limit_.value_or(most)); }
  std::optional<BodyError> hold(std::uint64_t total) override { return bounds_.hold(total); }
  std::shared_ptr<RequestAccount> account() override { return bounds_.account(); }

 private:
  Http2Connection& connection_;
  std::shared_ptr<H2Stream> stream_;
  std::optional<std::uint64_t> limit_;
  BodyBounds bounds_;
  std::uint64_t consumed_ = 0;
  std::optional<BodyError> failed_;
};

class Http2Connection final : public Connection,
                              public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(net::ip::tcp::socket socket, std::shared_ptr<ServerContext> context,
                  PeerInfo peer);
  ~Http2Connection() override;
  void stop() override;
  void shed() override;
  net::awaitable<void> run(std::string initial);
  void consume(std::int32_t id, std::size_t n);

 private:
  bool open_session();
  void feed(const std::uint8_t* data, std::size_t n);
  static net::awaitable<void> watch_idle(std::shared_ptr<Http2Connection> self);
  static net::awaitable<void> linger(std::shared_ptr<Http2Connection> self,
                                     std::shared_ptr<H2Stream> s);
  static net::awaitable<void> watch_link(std::shared_ptr<Http2Connection> self);
  bool judge_link(std::chrono::steady_clock::time_point now);
  static net::awaitable<void> write_loop(std::shared_ptr<Http2Connection> self);
  net::awaitable<bool> write_watched(const std::string& batch);
  void after_session_call();
  static void let_go(H2Stream& s);
  void finish_closed(const std::shared_ptr<H2Stream>& s);
  bool serving() const;
  bool unacknowledged(std::chrono::steady_clock::time_point now);
  void place_sent_answers();
  void drop_unread(H2Stream& s);
  void teardown();
  static net::awaitable<void> handle_stream(std::shared_ptr<Http2Connection> self,
                                            std::shared_ptr<H2Stream> s);
  void submit(const std::shared_ptr<H2Stream>& s, Response response);
  static net::awaitable<void> bound_writes(std::shared_ptr<Http2Connection> self,
                                           std::shared_ptr<H2Stream> s);
  void data_idle();
  const WriteProgress& moving() const;
  std::uint64_t writing_streams() const;
  void report_cut(H2Stream& s, WriteCut why) const;
  static net::awaitable<void> pump(std::shared_ptr<Http2Connection> self,
                                   std::shared_ptr<H2Stream> s);
  static net::awaitable<void> pump_body(std::shared_ptr<Http2Connection> self,
                                        std::shared_ptr<H2Stream> s);
  static Http2Connection& self_of(void* user_data);
  std::shared_ptr<H2Stream> stream_of(std::int32_t id);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data);
  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user_data);
  static int on_invalid_header(nghttp2_session* session, const nghttp2_frame*, const std::uint8_t*,
                               std::size_t namelen, const std::uint8_t*, std::size_t valuelen, std::uint8_t,
                               void* user_data);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user_data);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_frame_not_send(nghttp2_session* session, const nghttp2_frame* frame, int, void* user_data);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                             void* user_data);
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user_data);

  friend class H2Body;

  net::any_io_executor executor_;
  net::ip::tcp::socket socket_;
  std::shared_ptr<ServerContext> context_;
  PeerInfo peer_;
  nghttp2_session* session_ = nullptr;
  ConnectionSet::Registration registration_;
  HeaderBlockMeter header_meter_;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<std::shared_ptr<H2Stream>> ready_;
  std::vector<std::shared_ptr<H2Stream>> closed_;
  std::vector<std::shared_ptr<H2Stream>> answered_;
  // Request-body bytes this connection's handlers hold.
  std::uint64_t body_bytes_held_ = 0;
  Notify write_notify_;
  std::shared_ptr<runtime::Event> writer_done_;
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
  // Why the connection's frames were cut, if they were.
  WriteCut cut_ = WriteCut::none;
  // What the client acknowledged of the connection's socket: the
  // connection's bound, which each stream waiting its turn is judged by
  // while the socket holds bytes not acknowledged.
  SocketProgress link_{context_->limits.write_pace()};
  // The progress of the connection's data while any stream's answer waits
  // and its socket holds none: the frames taken and the windows the client
  // reopens for what it read.
  WriteProgress data_{context_->limits.write_pace(), Sightings::taken};
  // Bytes began to wait on the socket: its watch looks from then.
  Notify link_began_{executor_};
  // How far the client read the frames made.
  FramesRead frames_read_;
  // Every byte of frames made, in the order the socket carries them.
  std::uint64_t produced_ = 0;
  // Answers whose last frame was made, not yet placed in the socket's bytes.
  std::vector<std::shared_ptr<H2Stream>> sent_;
  // Answers whose last frame is in the socket, up to byte `end` of it, that
  // the client had not acknowledged when last looked: a cut of the
  // connection cuts them.
  struct Unconfirmed {
    std::uint64_t end = 0;
    std::string request_id;
    std::string method;
    std::string route;
    std::optional<std::uint64_t> size;
    std::uint64_t bytes = 0;  // the answer's bytes taken into frames
  };
  std::deque<Unconfirmed> unconfirmed_;
  bool read_done_ = false;
  // The client ended its side, or the connection broke under the reader.
  bool peer_closed_ = false;
  bool goaway_ = false;
  bool dead_ = false;
};

}  // namespace server::http::http2_detail

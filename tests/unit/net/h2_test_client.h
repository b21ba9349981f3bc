#pragma once
// A small blocking HTTP/2 client (prior knowledge) for tests that need what
// an ordinary client does not do on cue: several streams on one connection,
// a request body sent in pieces when the test says, and a view of GOAWAY and
// of the connection closing.

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace testing_support {

class H2TestClient {
 public:
  // How the client opens its flow-control windows: `stream` is the window
  // each stream starts with (SETTINGS_INITIAL_WINDOW_SIZE; the protocol's
  // 64 KiB when none), and a client that does not `open` them never sends
  // WINDOW_UPDATE, however much it reads.
  struct Windows {
    std::optional<std::uint32_t> stream;
    bool open = true;
    // The connection's window, opened at once to this many bytes (the
    // protocol's 64 KiB when none).
    std::optional<std::int32_t> connection = std::nullopt;
    // The socket's receive buffer, fixed before it connects (so that its
    // kernel does not read ahead for it); none: the system's.
    std::optional<int> receive_buffer = std::nullopt;
  };

  explicit H2TestClient(std::uint16_t port) : H2TestClient(port, Windows{}) {}
  H2TestClient(std::uint16_t port, Windows windows) : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    if (windows.receive_buffer) socket_.set_option(boost::asio::socket_base::receive_buffer_size(*windows.receive_buffer));
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_auto_window_update(option, windows.open ? 0 : 1);
    nghttp2_session_client_new2(&session_, cbs, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cbs);
    std::vector<nghttp2_settings_entry> settings;
    if (windows.stream) settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, *windows.stream});
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    if (windows.connection) nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, *windows.connection);
    flush();
  }
  ~H2TestClient() { nghttp2_session_del(session_); }
  H2TestClient(const H2TestClient&) = delete;
  H2TestClient& operator=(const H2TestClient&) = delete;

  struct Stream {
    std::string pending;  // request body not yet taken by nghttp2
    bool body_end = false;
    int status = 0;
    std::string body;
    bool ended = false;  // the response arrived whole
    bool closed = false;
    std::optional<std::uint32_t> reset;  // the error code of a RST_STREAM received
  };

  // Opens a stream; `body` is its first piece, more follows with `send`
  // unless `end`. A declared length becomes the content-length header.
  std::int32_t open(const std::string& method, const std::string& path, std::string body = {},
                    bool end = true, std::optional<std::uint64_t> declared = std::nullopt) {
    std::string length = declared ? std::to_string(*declared) : std::string();
    std::vector<nghttp2_nv> nva = {nv(":method", method), nv(":path", path), nv(":scheme", "http"),
                                   nv(":authority", "t")};
    if (declared) nva.push_back(nv("content-length", length));
    auto stream = std::make_unique<Stream>();
    stream->pending = std::move(body);
    stream->body_end = end;
    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = &read_body;
    bool has_body = method != "GET";
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                             has_body ? &provider : nullptr, nullptr);
    streams_[id] = std::move(stream);
    flush();
    return id;
  }

  // More of a stream's request body.
  void send(std::int32_t id, const std::string& more, bool end = false) {
    Stream& s = *streams_.at(id);
    s.pending += more;
    s.body_end = end;
    nghttp2_session_resume_data(session_, id);
    flush();
  }

  // Reads until `done` holds, the connection closes, `limit` passes, or
  // `most` bytes have been read.
  template <class Done>
  bool read_until(Done done, std::chrono::milliseconds limit, std::size_t most = SIZE_MAX) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::size_t taken = 0;
    while (!done()) {
      if (taken >= most) return false;
      if (eof_) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::uint8_t buf[16384];
      boost::system::error_code ec;
      std::size_t n = socket_.read_some(boost::asio::buffer(buf, std::min(sizeof buf, most - taken)), ec);
      if (ec || n == 0) {
        eof_ = true;
        return done();
      }
      taken += n;
      nghttp2_session_mem_recv(session_, buf, n);
      flush();
    }
    return true;
  }

  // Reopens by `bytes` the connection's window and that of every stream
  // still open, without reading anything.
  void reopen(std::int32_t bytes) {
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, bytes);
    for (const auto& [id, s] : streams_) {
      if (!s->ended && !s->closed) nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, bytes);
    }
    flush();
  }

  // The stream's response status once it arrived whole or the stream
  // closed (0 if neither within `limit`).
  int status(std::int32_t id, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    Stream& s = *streams_.at(id);
    read_until([&] { return s.ended || s.closed; }, limit);
    return s.ended || s.closed ? s.status : 0;
  }

  // Bytes the client's kernel took from the server, and so acknowledged,
  // that the client has not read yet.
  std::size_t unread() {
    int n = 0;
    if (::ioctl(socket_.native_handle(), FIONREAD, &n) != 0) return 0;
    return static_cast<std::size_t>(n);
  }

  const Stream& stream(std::int32_t id) const { return *streams_.at(id); }
  bool goaway() const { return goaway_; }
  bool closed() const { return eof_; }

 private:
  // Views, not strings: a literal name made into a temporary std::string
  // would be gone before nghttp2 copies the pair.
  static nghttp2_nv nv(std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  }

  void flush() {
    const std::uint8_t* data = nullptr;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
      boost::system::error_code ec;
      boost::asio::write(socket_, boost::asio::buffer(data, static_cast<std::size_t>(n)), ec);
    }
  }

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    std::size_t n = std::min(length, s->pending.size());
    if (n == 0 && !s->body_end) return NGHTTP2_ERR_DEFERRED;
    std::memcpy(buf, s->pending.data(), n);
    s->pending.erase(0, n);
    if (s->pending.empty() && s->body_end) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* self) {
    Stream* s = static_cast<H2TestClient*>(self)->find(frame->hd.stream_id);
    if (s && std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      s->status = std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t len, void* self) {
    if (Stream* s = static_cast<H2TestClient*>(self)->find(id)) {
      s->body.append(reinterpret_cast<const char*>(data), len);
    }
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* self) {
    if (Stream* s = static_cast<H2TestClient*>(self)->find(id)) s->closed = true;
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto* client = static_cast<H2TestClient*>(self);
    if (frame->hd.type == NGHTTP2_GOAWAY) client->goaway_ = true;
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      if (Stream* s = client->find(frame->hd.stream_id)) s->reset = frame->rst_stream.error_code;
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (Stream* s = client->find(frame->hd.stream_id)) s->ended = true;
    }
    return 0;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  bool goaway_ = false;
  bool eof_ = false;
};

}  // namespace testing_support

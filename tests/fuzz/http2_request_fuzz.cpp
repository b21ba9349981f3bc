// Any client bytes (after the preface) served by the server's own HTTP/2
// connection (h2_server.h), sent whole and cut into pieces: nothing
// crashes, and each request a handler is given is one the bytes carried,
// as nghttp2 itself reads them beside it (a reference reading here: the
// streams whose heads completed, with their fields and DATA), within its
// head's limit and with no field a request may not carry; a body a
// handler read to its end is the stream's DATA, and has its declared
// length; the limited route reads no body past its limit, and refuses one
// for its size only past it. (Which of those requests reach a handler may
// depend on the cuts: a stream reset in the same read as its head never
// starts one.)
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "h2_server.h"
#include "server/http/h2_session.h"

namespace {

using fuzz::h2::kPreface;

struct Stream {
  server::http::H2RequestHead head;
  std::vector<std::pair<std::string, std::string>> fields;
  bool dispatched = false;
  bool ended = false;
  std::string body;
  bool closed = false;
  std::uint32_t close_code = 0;
};

struct Session {
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, Stream> streams;
  server::http::HeaderBlockMeter meter;
  bool failed = false;  // the session reads no more

  Stream* find(std::int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : &it->second;
  }
};

Session& of(void* user) { return *static_cast<Session*>(user); }

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  of(user).streams[frame->hd.stream_id] = Stream{};
  return 0;
}

int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
  of(user).meter.frame(*hd);
  return 0;
}

int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  if (int stop = of(user).meter.field(session, namelen, valuelen)) return stop;
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (!server::http::field_allowed(n, v)) return server::http::refuse_malformed(session, frame->hd.stream_id);
  Stream* s = of(user).find(frame->hd.stream_id);
  if (s == nullptr || s->dispatched) return 0;
  s->head.add(n, v);
  return 0;
}

int on_invalid_header(nghttp2_session* session, const nghttp2_frame*, const std::uint8_t*, std::size_t namelen,
                      const std::uint8_t*, std::size_t valuelen, std::uint8_t, void* user) {
  if (int stop = of(user).meter.field(session, namelen, valuelen)) return stop;
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Stream* s = of(user).find(frame->hd.stream_id);
  if (s == nullptr) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) && !s->dispatched) {
    s->dispatched = true;
    fuzz::require(s->head.too_large == (s->head.bytes > server::http::kH2MaxHeaderBytes), "a head's size misjudged");
    fuzz::require(!s->head.too_large || s->head.headers.fields().empty(), "a head over its limit kept fields");
    for (const auto& f : s->head.headers.fields()) {
      fuzz::require(server::http::field_allowed(f.name, f.value), "a malformed field reached a request");
      s->fields.emplace_back(f.name, f.value);
    }
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    s->ended = true;
  }
  return 0;
}

int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t len, void* user) {
  Stream* s = of(user).find(id);
  if (s != nullptr) s->body.append(reinterpret_cast<const char*>(data), len);
  // The handler reads at once: the window opens again.
  nghttp2_session_consume(session, id, len);
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
  Stream* s = of(user).find(id);
  if (s == nullptr) return 0;
  s->closed = true;
  s->close_code = code;
  return 0;
}

void drain(nghttp2_session* session) {
  const std::uint8_t* out = nullptr;
  while (nghttp2_session_mem_send(session, &out) > 0) {
  }
}

template <typename Pieces>
Session read(const Pieces& pieces) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
  nghttp2_session_callbacks_set_on_invalid_header_callback(cbs, &on_invalid_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
  Session out;
  out.session = server::http::open_server_session(cbs, &out);
  nghttp2_session_callbacks_del(cbs);
  fuzz::require(out.session != nullptr, "no session");
  auto feed = [&](std::string_view bytes) {
    ssize_t rv = nghttp2_session_mem_recv(out.session, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                          bytes.size());
    drain(out.session);
    // A fatal error, or a connection error nghttp2 answered with GOAWAY and
    // reads no more after: either way the connection ends.
    if (rv < 0 || nghttp2_session_want_read(out.session) == 0) out.failed = true;
  };
  feed(kPreface);
  for (std::string_view piece : pieces) {
    if (out.failed) break;
    feed(piece);
  }
  for (auto& [id, s] : out.streams) {
    const std::string* declared = s.head.headers.find("content-length");
    if (!s.ended || s.closed || declared == nullptr || out.failed) continue;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), n);
    if (ec == std::errc() && p == declared->data() + declared->size()) {
      fuzz::require(s.body.size() == n, "an ended body differs from its declared length");
    }
  }
  nghttp2_session_del(out.session);
  out.session = nullptr;
  return out;
}

namespace net = boost::asio;

// Writes each piece by itself, the server let run between them, then ends
// the client's side.
net::awaitable<void> write_pieces(net::local::stream_protocol::socket& socket,
                                  const std::vector<std::string_view>& pieces) {
  for (std::string_view piece : pieces) {
    auto [ec, n] = co_await net::async_write(socket, net::buffer(piece), net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    co_await fuzz::h2::yield();
  }
  boost::system::error_code ignored;
  socket.shutdown(net::socket_base::shutdown_send, ignored);
}

net::awaitable<void> talk(net::local::stream_protocol::socket& socket, const std::vector<std::string_view>& pieces) {
  using namespace net::experimental::awaitable_operators;
  co_await (write_pieces(socket, pieces) && fuzz::h2::read_all_of(socket, [](std::string_view) {}));
}

// Serves `pieces` over the server's connection, reading what it sends
// until it closes.
std::vector<fuzz::h2::Seen> serve(const std::vector<std::string_view>& pieces) {
  return fuzz::h2::serve([&](net::local::stream_protocol::socket& socket) { return talk(socket, pieces); });
}

// The reference stream a request a handler was given came from: one whose
// head is the request's.
const Stream* origin(const Session& reference, const fuzz::h2::Seen& seen, bool with_body) {
  for (const auto& [id, s] : reference.streams) {
    if (!s.dispatched || s.head.too_large || s.head.method != seen.method) continue;
    const std::size_t q = s.head.path.find('?');
    if (s.head.path.substr(0, q) != seen.path) continue;
    if ((q == std::string::npos ? std::string() : s.head.path.substr(q + 1)) != seen.query) continue;
    if (s.fields != seen.fields) continue;
    if (with_body && (!s.ended || s.body != seen.body)) continue;
    return &s;
  }
  return nullptr;
}

// Whether a request to the limited route declares a length past its limit,
// or its stream's DATA (as a reference read them) pass it.
bool past_route_limit(const std::vector<const Session*>& references, const fuzz::h2::Seen& seen) {
  for (const auto& [name, value] : seen.fields) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (name == "content-length" && (ec != std::errc() || p != value.data() + value.size() ||
                                     n > fuzz::h2::kLimitedBody)) {
      return true;
    }
  }
  for (const Session* r : references) {
    const Stream* s = origin(*r, seen, false);
    if (s != nullptr && s->body.size() > fuzz::h2::kLimitedBody) return true;
  }
  return false;
}

// `references`: nghttp2's reading of the bytes whole and in the same
// pieces. Where nghttp2 ends a connection over a malformed frame may
// depend on how the frame's bytes arrive (seen with padded HEADERS on a
// stream that never opens), and the server's reads are cut by its socket:
// past such an end, a request is judged by its own fields alone.
void judge(const std::vector<const Session*>& references, const std::vector<fuzz::h2::Seen>& served) {
  bool ended = false;
  for (const Session* r : references) ended = ended || r->failed;
  auto carried = [&](const fuzz::h2::Seen& seen, bool with_body) {
    for (const Session* r : references) {
      if (origin(*r, seen, with_body) != nullptr) return true;
    }
    return ended;
  };
  for (const fuzz::h2::Seen& seen : served) {
    std::size_t bytes = 0;
    for (const auto& [name, value] : seen.fields) {
      fuzz::require(server::http::field_allowed(name, value), "a malformed field reached a handler");
      bytes += server::http::header_list_bytes(name.size(), value.size());
    }
    fuzz::require(bytes <= server::http::kH2MaxHeaderBytes, "a head over its limit reached a handler");
    fuzz::require(carried(seen, false), "a handler was given a request the bytes did not carry");
    if (seen.path == fuzz::h2::kLimitedPath && seen.method == "POST" &&
        seen.error == server::http::BodyError::limit_exceeded) {
      fuzz::require(past_route_limit(references, seen) || ended, "a body within its route's limit was refused");
    }
    if (!seen.read) continue;
    fuzz::require(carried(seen, true), "a body read to its end is not its stream's data");
    for (const auto& [name, value] : seen.fields) {
      if (name != "content-length") continue;
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && p == value.data() + value.size()) {
        fuzz::require(seen.body.size() == n, "a body read to its end differs from its declared length");
      }
    }
    if (seen.path == fuzz::h2::kLimitedPath && seen.method == "POST") {
      fuzz::require(seen.body.size() <= fuzz::h2::kLimitedBody, "a body past its route's limit was read");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Split split = fuzz::split(data, size);
  const std::vector<std::string_view> whole{split.stream};
  const Session a = read(whole);
  const Session b = read(split.pieces);
  judge({&a, &b}, serve(whole));
  judge({&a, &b}, serve(split.pieces));
  return 0;
}

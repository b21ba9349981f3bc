// The HTTP/2 request side of a server session over any client bytes (after
// the preface), whole and cut into pieces, as a connection feeds them: the
// session the server opens, request heads gathered under their limit (and
// header blocks stopped past their wire bytes' worth), and
// bodies read (and acknowledged) as they arrive, with what the server would
// send drained after each piece. The same bytes give the same requests
// (the streams whose heads were dispatched to a handler), bodies and stream
// ends however they arrive; a dispatched head is within its
// limit and holds no field a request may not carry (a stream with one is
// reset), and a body that ended with a declared length has it. (Streams
// whose heads never completed reach no handler, and streams of a connection
// that ended end with it: when nghttp2 closed them first may depend on the
// cuts.)
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "server/http/h2_session.h"

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Stream {
  server::http::H2RequestHead head;
  std::vector<std::pair<std::string, std::string>> fields;
  bool dispatched = false;
  bool ended = false;
  std::string body;
  bool closed = false;
  std::uint32_t close_code = 0;
  bool same_request(const Stream& o) const {
    return head.method == o.head.method && head.path == o.head.path && fields == o.fields;
  }
  // A stream reset for an error fails its handler's read, so what of its
  // body came before the reset (as much as a piece carried) is no verdict.
  bool same_course(const Stream& o) const {
    return ended == o.ended && closed == o.closed && close_code == o.close_code &&
           (close_code != NGHTTP2_NO_ERROR || body == o.body);
  }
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Split split = fuzz::split(data, size);
  const std::vector<std::string_view> whole{split.stream};
  const Session a = read(whole);
  const Session b = read(split.pieces);
  auto dispatched = [](const Session& s) {
    std::vector<std::pair<std::int32_t, const Stream*>> out;
    for (const auto& [id, stream] : s.streams) {
      if (stream.dispatched) out.emplace_back(id, &stream);
    }
    return out;
  };
  // Whether and where nghttp2 ends the connection over a malformed frame
  // may depend on how the frame's bytes arrive (seen with padded HEADERS on
  // a stream that never opens); the requests dispatched before are the same.
  const auto da = dispatched(a);
  const auto db = dispatched(b);
  fuzz::require(a.failed || b.failed || da.size() == db.size(), "the requests depend on the cuts");
  for (std::size_t i = 0; i < std::min(da.size(), db.size()); ++i) {
    fuzz::require(da[i].first == db[i].first && da[i].second->same_request(*db[i].second),
                  "a request depends on the cuts");
    // Once the connection ends its streams end with it, whatever nghttp2
    // made of them first.
    fuzz::require(a.failed || b.failed || da[i].second->same_course(*db[i].second),
                  "a stream's course depends on the cuts");
  }
  return 0;
}

#pragma once
// Opening the server side of an HTTP/2 session, and a request's head as its
// header fields arrive. No sockets here, so that the fuzz harness drives
// the same code the connections do.

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http/request.h"

namespace server::http {

inline constexpr std::uint32_t kH2MaxConcurrentStreams = 256;
inline constexpr std::int32_t kH2StreamWindow = 1 << 20;       // request body bytes buffered per stream
inline constexpr std::int32_t kH2ConnectionWindow = 16 << 20;  // and per connection
inline constexpr std::size_t kH2MaxHeaderBytes = 64 * 1024;

// A server session with the server's settings queued. Body bytes are
// acknowledged as the handler reads them (the caller consumes them), so a
// client can never make a stream buffer more than its window. Null when
// nghttp2 fails.
nghttp2_session* open_server_session(const nghttp2_session_callbacks* callbacks, void* user_data);

// Size of a header field as HTTP/2 counts header lists.
inline constexpr std::size_t header_list_bytes(std::size_t name, std::size_t value) { return name + value + 32; }

// Bounds the work a header block costs by its wire bytes. Past the head
// limit a block's fields are no longer kept, only counted, while they stay
// within a multiple of the bytes the block took on the wire (a head sent
// large is answered 431); a block that decodes to more, by referring to
// large table entries over and over, stops being decoded at once: its
// stream is reset, and a peer that keeps doing it loses the connection
// (ENHANCE_YOUR_CALM). Every field nghttp2 decodes for a stream, valid or
// not, request head or trailers, passes here.
class HeaderBlockMeter {
 public:
  // Decoded bytes allowed per wire byte past the limit: a static table
  // entry named by one byte decodes to at most 60 (as counted here), a
  // Huffman-coded literal to less than 2.
  static constexpr std::size_t kWireRatio = 64;
  // Blocks stopped on a connection before it ends.
  static constexpr unsigned kStoppedBlocks = 4;

  // Every frame's header, before its payload: HEADERS begins a block, its
  // CONTINUATION frames add to it.
  void frame(const nghttp2_frame_hd& hd);
  // One decoded field of the block: 0 to go on, or what the header callback
  // returns to stop the block: NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE resets
  // its stream, NGHTTP2_ERR_CALLBACK_FAILURE ends the session once GOAWAY
  // with ENHANCE_YOUR_CALM is queued on it.
  int field(nghttp2_session* session, std::size_t name, std::size_t value);

 private:
  std::uint64_t wire_ = 0;
  std::uint64_t decoded_ = 0;
  unsigned stopped_ = 0;
};

// Whether a request field may reach a route as sent. A value with a blank
// at either end is malformed in HTTP/2, which has no white space around a
// value to strip, and so is one holding a byte no HTTP/1.1 value may hold
// (a control byte other than tab, or DEL): a request is never served
// without a field its client sent, and both transports refuse the same
// bytes. Pseudo-header fields are nghttp2's to judge.
bool field_allowed(std::string_view name, std::string_view value);

// What the header callback returns for a field `field_allowed` refuses, in
// a head or in trailers: the stream is reset with PROTOCOL_ERROR, as
// nghttp2 resets every other malformed request, and no handler sees it
// (or the one that does is cancelled).
int refuse_malformed(nghttp2_session* session, std::int32_t stream_id);

struct H2RequestHead {
  std::string method;
  std::string path;  // as sent, query included
  Headers headers;   // regular fields; pseudo-headers other than these two are dropped
  std::size_t bytes = 0;
  // The head passed the limit: the fields after it were dropped, and the
  // stream is answered 431 as an HTTP/1.1 head over it is.
  bool too_large = false;

  // Takes one field, counted as HTTP/2 counts header lists; once the head
  // is over the limit, none is kept.
  void add(std::string_view name, std::string_view value);
};

}  // namespace server::http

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

struct H2RequestHead {
  std::string method;
  std::string path;  // as sent, query included
  Headers headers;   // regular fields; pseudo-headers other than these two are dropped
  std::size_t bytes = 0;
  // The head passed the limit: the fields after it were dropped, and the
  // stream is answered 431 as an HTTP/1.1 head over it is.
  bool too_large = false;

  // Takes one field, counted as its name and value plus 32 as HTTP/2 counts
  // header lists; once the head is over the limit, none is kept.
  void add(std::string_view name, std::string_view value);
};

}  // namespace server::http

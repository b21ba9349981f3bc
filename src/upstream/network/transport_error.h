#pragma once
// What went wrong on the wire, as the upstream client saw it. Opening and
// relaying turn it into a transport failure with a bounded detail.

#include <cstdint>
#include <string>
#include <string_view>

namespace upstream::network {

enum class TransportErrorKind : std::uint8_t {
  timed_out,  // the client's own time limit (the connect timeout)
  connect,    // name resolution, TCP connection or TLS handshake
  request,    // sending the request, or the connection ended before a reply
  redirect,
  body,       // reading the response body
  decode,
  other,      // an invalid request, an unparseable URL, anything else
};

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::other;
  // The libcurl result code; 0 when the gateway refused on its own.
  int curl_code = 0;
  // The innermost cause as text; may be empty.
  std::string cause;
  // A connection was established before the failure.
  bool connected = false;
  // The response head had arrived: later receive errors are body reads.
  bool response_started = false;
};

// "timed out", "connect failed", "request failed", "redirect refused",
// "body read failed", "decode failed" or "failed".
std::string_view kind_text(TransportErrorKind kind);

}  // namespace upstream::network

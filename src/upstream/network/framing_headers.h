#pragma once
// Headers that frame a request on its connection. The client writes them
// itself from the request it sends; a copy from a rung or a signer (a length
// that does not match the body, a transfer coding the body does not have, a
// different host, a request to close) would desynchronise a pooled
// connection, so they are never taken from callers.

#include <string_view>

namespace upstream::network {

// Content-Length, Transfer-Encoding, Host and Connection, ASCII case ignored.
bool framing_header(std::string_view name);

}  // namespace upstream::network

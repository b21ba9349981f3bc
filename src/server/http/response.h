#pragma once
// A response as routes build it: status, header lines in order (the content
// type first), and either a whole body or a body stream.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/body_channel.h"
#include "server/http/request.h"

namespace runtime {
class Event;
}

namespace server::http {

struct Response {
  std::uint16_t status = 200;
  std::vector<HeaderField> headers;  // sent in this order; names lower-case
  std::string body;
  // When set, the body is read from this stream instead of `body`.
  std::shared_ptr<BodyReceiver> stream;
  // The stream's exact length when known in advance (a whole body passed
  // through a stream): HTTP/1.1 then sends it as content-length, not
  // chunked, so the head is what the whole body would have had.
  std::optional<std::uint64_t> stream_length;
  // The request's `settling` flag: raised by the producer once its answer
  // is whole and only its end, which waits for the account to be settled,
  // is still to come. A reader that bounds the body in time (a WebSocket
  // session's frame deadline) then reads it to its end, as an HTTP client
  // does.
  std::shared_ptr<runtime::Event> settling;
};

// The value of the response's first header line named `name` (lower-case).
inline std::optional<std::string_view> response_header(const Response& response, std::string_view name) {
  for (const HeaderField& h : response.headers) {
    if (h.name == name) return std::string_view(h.value);
  }
  return std::nullopt;
}

}  // namespace server::http

#pragma once
// A response as routes build it: status, header lines in order (the content
// type first), and either a whole body or a body stream.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/http/body_channel.h"
#include "server/http/request.h"

namespace server::http {

struct Response {
  std::uint16_t status = 200;
  std::vector<HeaderField> headers;  // sent in this order; names lower-case
  std::string body;
  // When set, the body is read from this stream instead of `body`.
  std::shared_ptr<BodyReceiver> stream;
};

}  // namespace server::http

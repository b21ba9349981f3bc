#include "route_messages/surface.h"

#include "route_messages/errors.h"

namespace route_messages {

const route_road::Surface kMessagesSurface = [] {
  route_road::Surface s;
  s.name = "messages";
  s.anthropic_beta = true;
  s.messages_protocol = true;
  s.key = messages_api_key;
  s.render = messages_error_response;
  return s;
}();

}  // namespace route_messages

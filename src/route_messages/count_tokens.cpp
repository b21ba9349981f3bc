#include "route_messages/count_tokens.h"

#include <boost/json/object.hpp>

#include "bridge/bounded_call.h"
#include "encode/compact_json.h"
#include "jsonio/reader.h"
#include "respond/control_plane.h"
#include "respond/respond.h"
#include "route_messages/errors.h"
#include "route_messages/surface.h"
#include "route_road/road.h"

namespace route_messages {

namespace json = boost::json;

boost::asio::awaitable<server::http::Response> messages_count_tokens(server::AppState state,
                                                                     server::http::Request& request) {
  // No admission here, but the control-plane calls are still bounded like
  // every call made for a request.
  const route_road::Clock::time_point deadline = route_road::Clock::now() + state.request_timeout;
  auto caller = co_await route_road::read_caller(state, request, kMessagesSurface, deadline);
  if (!caller) co_return std::move(caller).error();

  json::object argument;
  argument["raw_key"] = caller->key;
  argument["body"] = caller->body;
  std::optional<std::string> beta = respond::latin1_header_list(request.headers, "anthropic-beta");
  argument["anthropic_beta"] = beta ? json::value(*beta) : json::value(nullptr);
  auto reply = co_await bridge::call_by_deadline(*state.bridge, "count_tokens", encode::compact_json(argument), deadline);
  if (!reply) co_return messages_error_response(reply.error());
  auto parsed = respond::reply_json("count_tokens", *reply);
  if (!parsed) co_return messages_error_response(parsed.error());
  co_return respond::json_response(200, *parsed);
}

}  // namespace route_messages

#include "route_messages/count_tokens.h"

#include <boost/json/object.hpp>

#include "bridge/bounded_call.h"
#include "jsonio/budget.h"
#include "jsonio/compact_json.h"
#include "respond/control_plane.h"
#include "respond/request_budget.h"
#include "respond/respond.h"
#include "route_messages/errors.h"
#include "route_messages/surface.h"
#include "route_road/road.h"

namespace route_messages {

namespace json = boost::json;

namespace {

// A count builds no tree of its body: it holds the body's text, then the
// argument written from it.
std::uint64_t count_reservation(std::string_view body, const server::http::Headers& headers) {
  return jsonio::string_bytes(body.size()) + respond::body_argument_bytes({}, respond::json_body_form(body), headers);
}

}  // namespace

boost::asio::awaitable<server::http::Response> messages_count_tokens(server::AppState state,
                                                                     server::http::Request& request) {
  // No admission here, but the control-plane calls are still bounded like
  // every call made for a request.
  const route_road::Clock::time_point deadline = route_road::Clock::now() + state.request_timeout;
  // The body goes to the host as its text: nothing here rounds its numbers.
  auto caller = co_await route_road::read_caller(state, request, kMessagesSurface, deadline,
                                                 route_road::BodyUse::passed_as_text, count_reservation);
  if (!caller) co_return std::move(caller).error();

  // What is made for the count (its argument, the reply and the answer
  // written from it) is charged beside the body before it is made, as on
  // the admitted routes.
  respond::RequestBudget budget(request.body);
  jsonio::Claim argument_claim(&budget);
  if (!argument_claim.cover(respond::body_argument_bytes(caller->key, caller->form, request.headers))) {
    co_return messages_error_response(respond::over_budget_error());
  }
  json::value beta = json::object();
  std::optional<std::string> header = respond::latin1_header_list(request.headers, "anthropic-beta");
  beta.get_object()["anthropic_beta"] = header ? json::value(*header) : json::value(nullptr);
  std::optional<std::string> argument = co_await route_road::write_over_body(
      caller->body.size(), [&] { return respond::body_argument(caller->key, caller->body, caller->form, beta); });
  if (!argument) co_return messages_error_response(respond::over_budget_error());
  // The body is not needed past its argument.
  std::string().swap(caller->body);
  auto reply = co_await bridge::call_by_deadline(*state.bridge, "count_tokens", std::move(*argument), deadline);
  (void)argument_claim.cover(0);
  if (!reply) co_return messages_error_response(reply.error());
  jsonio::Claim reply_claim(&budget);
  if (!reply_claim.cover(jsonio::string_bytes(reply->capacity()))) {
    co_return messages_error_response(respond::over_budget_error());
  }
  // Relayed as the host wrote it: no tree, its numbers kept.
  auto written = respond::relayed_json("count_tokens", *reply);
  if (!written) co_return messages_error_response(written.error());
  std::string().swap(*reply);
  if (!reply_claim.add(jsonio::string_bytes(written->capacity()))) {
    co_return messages_error_response(respond::over_budget_error());
  }
  co_return respond::json_text_response(200, std::move(*written));
}

}  // namespace route_messages

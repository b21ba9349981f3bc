#include "one_body_route/serve.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "admission/permit/permit.h"
#include "diag/diag.h"
#include "encode/compact_json.h"
#include "respond/control_plane.h"
#include "respond/request_budget.h"
#include "respond/respond.h"
#include "respond/served.h"
#include "route_road/road.h"
#include "settlement/guard/guard.h"

namespace one_body_route {

namespace asio = boost::asio;
namespace json = boost::json;
using server::http::Response;

namespace {

Response internal_error() { return respond::error_response(errors::PublicError::internal_error()); }

}  // namespace

asio::awaitable<Response> serve_one_body(server::AppState state, server::http::Request& request,
                                         const OneBodyRoute& route) {
  state.served_count->fetch_add(1, std::memory_order_relaxed);
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + state.request_timeout;

  auto body = co_await respond::read_body(request);
  if (!body) co_return respond::error_response(body.error());
  auto key = co_await respond::authenticate(state, request.headers, deadline);
  if (!key) co_return respond::error_response(key.error());
  if (!jsonio::valid_utf8(*body)) co_return respond::error_response(errors::PublicError::invalid_json());
  if (auto wide = jsonio::find_wide_integer(*body)) co_return respond::error_response(errors::PublicError::wide_integer(*wide));
  const std::optional<std::string> client_request_id = respond::client_request_id(request.headers);

  // Every copy made from the body or for it is charged before it is made,
  // beside the body, until the handler is done with it.
  respond::RequestBudget budget(request.body);
  std::string reply;
  {
    jsonio::Claim argument_claim(&budget);
    if (!argument_claim.cover(respond::body_argument_bytes(*key, *body, request.headers))) {
      co_return respond::error_response(respond::over_budget_error());
    }
    json::value identity = json::object();
    respond::with_app_identity(identity, request.headers);
    std::string argument = respond::body_argument(*key, *body, identity);
    std::string().swap(*body);
    auto replied = co_await respond::admit_by_control_plane(state, route.admit_method, std::move(argument), deadline);
    if (!replied) co_return respond::error_response(replied.error());
    reply = std::move(*replied);
  }
  jsonio::Claim admission_claim(&budget);
  if (!admission_claim.cover(jsonio::string_bytes(reply.capacity()))) {
    co_return respond::error_response(respond::over_budget_error());
  }
  const route_road::ReplyHead head = route_road::read_reply_head(route.admit_method, reply);
  if (!head.well_formed) co_return internal_error();
  if (head.escalated) co_return respond::error_response(*head.escalated);
  // A payload's integer past 64 bits would reach the provider rounded.
  if (auto wide = jsonio::find_wide_integer(reply)) {
    diag::wire_contract_failed("admission", *wide);
    co_return internal_error();
  }
  auto read = route.read_admission(reply, &admission_claim);
  if (!read) {
    if (read.error().over_budget) co_return respond::error_response(respond::over_budget_error());
    diag::wire_contract_failed("admission", read.error());
    jsonio::Claim tree_claim(&budget);
    auto parsed = jsonio::parse(reply, jsonio::ParseOptions{.claim = &tree_claim});
    if (!parsed) co_return parsed.error().over_budget ? respond::error_response(respond::over_budget_error()) : internal_error();
    co_return co_await admission::wire_drift_response(started, state, *parsed);
  }
  const OneBodyAdmission& admitted = *read;

  settlement::AttemptGuard guard = admission::new_guard(state.bridge, state.active_tasks, admitted.request_id, started);
  auto permit = co_await admission::acquire_permit(deadline, state, guard);
  if (!permit) co_return std::move(permit).error();

  auto served = co_await route.run_ladder(deadline, state, admitted, *key, guard, budget);
  if (!served) co_return respond::error_response(served.error());
  if (!co_await guard.settle("completed", {}, served->usage, std::nullopt, true)) co_return internal_error();

  // The identity texts were checked when the admission was read; a head
  // that still cannot be built gets a 500 rather than an empty 200 that
  // would hide the billed answer.
  auto response = respond::served_json_response(respond::served_identity(admitted), served->depth,
                                                client_request_id, served->body);
  if (!response) co_return internal_error();
  co_return std::move(*response);
}

}  // namespace one_body_route

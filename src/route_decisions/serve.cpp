#include "route_decisions/serve.h"

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "admission/permit/permit.h"
#include "admission/served_text.h"
#include "diag/diag.h"
#include "encode/compact_json.h"
#include "jsonio/reader.h"
#include "metrics/metrics.h"
#include "respond/control_plane.h"
#include "respond/request_budget.h"
#include "respond/respond.h"
#include "respond/served.h"
#include "route_decisions/ladder.h"
#include "route_decisions/rules.h"
#include "route_road/road.h"

namespace route_decisions {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using server::http::Response;

namespace {

Response error(const errors::PublicError& e) { return respond::error_response(e); }

Response internal_error() { return error(errors::PublicError::internal_error()); }


// The deadline's own answer to a body that did not arrive in time.
Response past_deadline() { return error(deadline_failure().public_error()); }

}  // namespace

std::string admission_argument(std::string_view raw_key, std::string_view body,
                               const server::http::Request& request) {
  boost::json::value after = boost::json::object();
  const std::optional<std::string> ip = respond::client_ip(request);
  after.get_object()["client_ip"] = ip ? boost::json::value(*ip) : boost::json::value(nullptr);
  respond::with_app_identity(after, request.headers);
  return respond::body_argument(raw_key, body, after);
}

asio::awaitable<Response> serve(server::AppState state, server::http::Request& request,
                                const char* admission_method, DecisionWire wire) {
  state.served_count->fetch_add(1, std::memory_order_relaxed);
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + state.request_timeout;

  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto read = co_await (respond::read_body(request) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (read.index() == 1) co_return past_deadline();
  common::Expected<std::string, errors::PublicError> body = std::move(std::get<0>(read));
  if (!body) co_return error(body.error());

  common::Expected<std::string, errors::PublicError> key =
      co_await respond::authenticate(state, request.headers, deadline);
  if (!key) co_return error(key.error());
  if (!jsonio::valid_utf8(*body)) co_return error(errors::PublicError::invalid_json());
  if (auto wide = jsonio::find_wide_integer(*body)) co_return error(errors::PublicError::wide_integer(*wide));
  const std::optional<std::string> client_request_id = respond::client_request_id(request.headers);

  // Every copy made from the body or for it is charged before it is made,
  // beside the body, until the handler is done with it.
  respond::RequestBudget budget(request.body);
  std::string admitted;
  {
    jsonio::Claim argument_claim(&budget);
    if (!argument_claim.cover(respond::body_argument_bytes(*key, *body, request.headers))) co_return error(respond::over_budget_error());
    auto replied = co_await respond::admit_by_control_plane(state, admission_method,
                                                            admission_argument(*key, *body, request), deadline);
    if (!replied) co_return error(replied.error());
    admitted = std::move(*replied);
  }
  std::string().swap(*body);
  jsonio::Claim admission_claim(&budget);
  if (!admission_claim.cover(jsonio::string_bytes(admitted.capacity()))) co_return error(respond::over_budget_error());
  // Any value of "escalate" asks for an escalation, null included.
  const route_road::ReplyHead head = route_road::read_reply_head(admission_method, admitted);
  if (!head.well_formed) co_return internal_error();
  if (head.escalated) co_return error(*head.escalated);
  jsonio::Result<boost::json::value> reply = jsonio::parse(admitted, jsonio::ParseOptions{.claim = &admission_claim});
  if (!reply) {
    if (reply.error().over_budget) co_return error(respond::over_budget_error());
    diag::wire_contract_failed("admission", reply.error());
    co_return internal_error();
  }
  jsonio::Result<DecisionsAdmission> document = read_decisions_admission(*reply);
  if (!document || document->wire != wire || admission::unwritable_served_text(*document)) {
    if (!document) diag::wire_contract_failed("admission", document.error());
    else diag::wire_contract_failed("admission", document->wire != wire ? "the admission is for another wire"
                                                                        : "a served text cannot be written");
    co_return co_await admission::wire_drift_response(started, state, *reply);
  }

  settlement::AttemptGuard guard = admission::new_guard(state.bridge, state.active_tasks, document->request_id, started);
  auto permit = co_await admission::acquire_permit(deadline, state, guard);
  if (!permit) co_return std::move(permit).error();

  auto served = co_await run_ladder(deadline, state, *document, *key, guard, budget);
  if (!served) co_return error(served.error());
  if (!co_await guard.settle("completed", {}, served->usage, std::nullopt, true)) co_return internal_error();
  std::optional<Response> response = respond::served_json_response(
      respond::served_identity(*document), served->depth, client_request_id, served->body);
  // The admission's texts were checked writable; only the client's own id
  // is left to fail here, and a billed answer is then not sent unlabelled.
  if (!response) co_return internal_error();
  co_return std::move(*response);
}

asio::awaitable<Response> decisions(server::AppState state, server::http::Request& request) {
  co_return co_await serve(std::move(state), request, "admit_decisions", DecisionWire::velmora);
}

asio::awaitable<Response> openai_decisions(server::AppState state, server::http::Request& request) {
  co_return co_await serve(std::move(state), request, "admit_openai_decisions", DecisionWire::openai);
}

}  // namespace route_decisions

/*
 * Serves both decision wires through one coroutine, with the wire choosing the surface and the
 * check given to admission. A request is admitted first, and either the ready response is returned
 * or the admitted entry goes to the ladder. The ladder's usage is settled before the answer is
 * built, so a failed settlement sends an internal error in place of the body. The entry supplies
 * the deadline, key, guard and budget that the later steps share.
 */
#include "route_decisions/serve.h"

#include <optional>
#include <utility>

#include <boost/json/object.hpp>

#include "admission/served_text.h"
#include "respond/request_budget.h"
#include "respond/respond.h"
#include "respond/served.h"
#include "one_body_route/serve.h"
#include "route_decisions/ladder.h"
#include "route_road/admit.h"

namespace route_decisions {

namespace asio = boost::asio;
using server::http::Response;

namespace {

Response error(const errors::PublicError& e) { return respond::error_response(e); }

Response internal_error() { return error(errors::PublicError::internal_error()); }

std::string argument(const route_road::ArgumentInput& in) {
  return admission_argument(in.caller, in.request);
}

const route_road::Surface kVelmora = route_road::one_body_surface("admit_decisions", argument);
const route_road::Surface kOpenai = route_road::one_body_surface("admit_openai_decisions", argument);

// The wire is a template parameter, not an argument, so that each instance is a plain function
// with the same signature and serve can pick one with a conditional. The returned views point at
// string literals and so never dangle; nullopt means the document passed.
template <DecisionWire Wire>
std::optional<std::string_view> check(const DecisionsAdmission& document) {
  if (document.wire != Wire) return "the admission is for another wire";
  if (admission::unwritable_served_text(document)) return "a served text cannot be written";
  return std::nullopt;
}

}  // namespace

std::string admission_argument(const route_road::Caller& caller, const server::http::Request& request) {
  boost::json::value after = boost::json::object();
  const std::optional<std::string> ip = respond::client_ip(request);
  // The member is present even when no address is known, as an explicit null, so the shape of the
  // argument does not depend on the client.
  after.get_object()["client_ip"] = ip ? boost::json::value(*ip) : boost::json::value(nullptr);
  respond::with_app_identity(after, request.headers);
  return respond::body_argument(caller.key, caller.body, caller.form, after);
}

asio::awaitable<Response> serve(server::AppState state, server::http::Request& request, DecisionWire wire) {
  const bool openai = wire == DecisionWire::openai;
  // What only the parsed value accepts (a key given twice) still reads.
  const route_road::AdmitSpec<DecisionsAdmission> spec{openai ? &kOpenai : &kVelmora,
                                                        read_decisions_admission_text, read_decisions_admission,
                                                        openai ? check<DecisionWire::openai>
                                                               : check<DecisionWire::velmora>};
  route_road::Admittance<DecisionsAdmission> admitted = co_await route_road::admit(state, request, spec);
  if (auto* answer = std::get_if<Response>(&admitted)) co_return std::move(*answer);
  // A reference into `admitted`, which lives in this coroutine's frame, so the entry stays valid
  // across the awaits below. Keep `admitted` alive and unmoved until the response is built.
  route_road::Entry<DecisionsAdmission>& e = std::get<route_road::Entry<DecisionsAdmission>>(admitted);

  auto served = co_await run_ladder(e.deadline, state, e.document, e.key, *e.guard, *e.budget);
  if (!served) co_return error(served.error());
  // Must come before served_answer, which takes `*served` by move: the usage is read from it here.
  // When settling reports failure the checked body is dropped and the client gets an internal
  // error.
  if (!co_await e.guard->settle("completed", {}, served->usage, std::nullopt, true)) co_return internal_error();
  std::optional<Response> response =
      one_body_route::served_answer(respond::served_identity(e.document), e.client_request_id, std::move(*served));
  // The admission's texts were checked writable; only the client's own id
  // is left to fail here, and a billed answer is then not sent unlabelled.
  if (!response) co_return internal_error();
  co_return std::move(*response);
}

asio::awaitable<Response> decisions(server::AppState state, server::http::Request& request) {
  co_return co_await serve(std::move(state), request, DecisionWire::velmora);
}

asio::awaitable<Response> openai_decisions(server::AppState state, server::http::Request& request) {
  co_return co_await serve(std::move(state), request, DecisionWire::openai);
}

}  // namespace route_decisions

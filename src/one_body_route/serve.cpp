#include "one_body_route/serve.h"

#include <optional>
#include <string>
#include <utility>

#include "jsonio/compact_json.h"
#include "respond/request_budget.h"
#include "respond/respond.h"
#include "respond/served.h"
#include "route_road/admit.h"
#include "settlement/guard/guard.h"

namespace one_body_route {

namespace asio = boost::asio;
using server::http::Response;

namespace {

Response internal_error() { return respond::error_response(errors::PublicError::internal_error()); }

}  // namespace

std::optional<Response> served_answer(const respond::ServedIdentity& identity,
                                      const std::optional<std::string>& client_request_id, Served served) {
  std::string text;
  text.reserve(served.held != nullptr ? served.held->answer_size : jsonio::compact_json_size(served.body));
  jsonio::append_compact_json(text, served.body);
  // The tree goes, with its charge, as soon as it is written.
  served.body = nullptr;
  if (served.held != nullptr) served.held->answer.keep();
  served.held.reset();
  return respond::served_json_response(identity, served.depth, client_request_id, std::move(text));
}

asio::awaitable<Response> serve_one_body(server::AppState state, server::http::Request& request,
                                         const OneBodyRoute& route) {
  const route_road::Surface surface = route_road::one_body_surface(route.admit_method);
  const route_road::AdmitSpec<OneBodyAdmission> spec{&surface, route.read_admission};
  route_road::Admittance<OneBodyAdmission> admitted = co_await route_road::admit(state, request, spec);
  if (auto* answer = std::get_if<Response>(&admitted)) co_return std::move(*answer);
  route_road::Entry<OneBodyAdmission>& e = std::get<route_road::Entry<OneBodyAdmission>>(admitted);

  auto served = co_await route.run_ladder(e.deadline, state, e.document, e.key, *e.guard, *e.budget);
  if (!served) co_return respond::error_response(served.error());
  if (!co_await e.guard->settle("completed", {}, served->usage, std::nullopt, true)) co_return internal_error();

  // The identity texts were checked when the admission was read; a head
  // that still cannot be built gets a 500 rather than an empty 200 that
  // would hide the billed answer.
  auto response = served_answer(respond::served_identity(e.document), e.client_request_id, std::move(*served));
  if (!response) co_return internal_error();
  co_return std::move(*response);
}

}  // namespace one_body_route

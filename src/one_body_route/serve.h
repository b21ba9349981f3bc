#pragma once
// The handler body of the one-body JSON routes (POST /v1/images/generations,
// POST /v1/embeddings): the shared admit step with the route's admit method
// and document, then the route's ladder under the request permit, the
// winning attempt settled and its public body answered with the served
// headers.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/expected.h"
#include "errors/public_error.h"
#include "jsonio/reader.h"
#include "one_body_route/admission.h"
#include "one_body_route/ladder.h"
#include "respond/served.h"
#include "server/app_state.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace settlement {
class AttemptGuard;
}

namespace one_body_route {

// What distinguishes one one-body JSON route from the other.
struct OneBodyRoute {
  const char* admit_method;
  jsonio::Result<OneBodyAdmission> (*read_admission)(std::string_view reply, jsonio::Claim* claim);
  boost::asio::awaitable<common::Expected<Served, errors::PublicError>> (*run_ladder)(
      Clock::time_point deadline, const server::AppState& state, const OneBodyAdmission& admission,
      std::string_view raw_key, settlement::AttemptGuard& guard, jsonio::Budget& budget);
};

// The won body answered with the served headers: written once, at the
// length measured when its room was charged (no copies as it grows), then
// let go with its tree's charge; the answer's charge stays with the
// request. None when a served header cannot be written.
std::optional<server::http::Response> served_answer(const respond::ServedIdentity& identity,
                                                    const std::optional<std::string>& client_request_id,
                                                    Served served);

boost::asio::awaitable<server::http::Response> serve_one_body(server::AppState state,
                                                              server::http::Request& request,
                                                              const OneBodyRoute& route);

}  // namespace one_body_route

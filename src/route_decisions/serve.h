#pragma once
// The two decision routes: POST /v1/velmora (the native answer wire) and
// POST /v1/decisions (the OpenAI-style wire). Each hands the client's body,
// unread, to the control plane for admission, runs the decision ladder and
// answers the checked body with the served headers.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "route_decisions/admission.h"
#include "server/app_state.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace route_road {
struct Caller;
}  // namespace route_road

namespace route_decisions {

boost::asio::awaitable<server::http::Response> decisions(server::AppState state, server::http::Request& request);
boost::asio::awaitable<server::http::Response> openai_decisions(server::AppState state,
                                                                server::http::Request& request);

// One request on either route; every refusal and failure becomes an error
// response.
boost::asio::awaitable<server::http::Response> serve(server::AppState state, server::http::Request& request,
                                                     DecisionWire wire);

// The admit argument: the key, the body as one JSON string, the client's
// address and the app identity headers.
std::string admission_argument(const route_road::Caller& caller, const server::http::Request& request);

}  // namespace route_decisions

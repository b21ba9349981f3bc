#pragma once
// The file and batch endpoints: the data plane keeps no files and runs no
// batches, so each request becomes one JSON payload for a control-plane
// method, whose reply envelope {"status", "body"} is answered as it stands.
// Every endpoint holds one request permit (shared with the model routes)
// from its grant until its response exists. Only the permit wait has a
// deadline: the control-plane calls are awaited until the host answers or
// the client leaves.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "common/expected.h"
#include "errors/public_error.h"
#include "runtime/semaphore.h"
#include "server/app_state.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace route_batches {

// A permit within the request timeout, else 429 "unavailable_route".
boost::asio::awaitable<common::Expected<runtime::Permit, errors::PublicError>> acquire_batch_permit(
    const server::AppState& state);

// {"bearer_key": the key}, or the bearer-key check's 401.
common::Expected<boost::json::object, errors::PublicError> keyed_payload(const server::http::Headers& headers);

// The key once the control plane's "authenticate" has accepted it.
boost::asio::awaitable<common::Expected<std::string, errors::PublicError>> pre_authenticate(
    const server::AppState& state, const server::http::Headers& headers);

// Sends the payload to `method` and answers its reply envelope.
boost::asio::awaitable<server::http::Response> plane_call(const server::AppState& state, const char* method,
                                                          const boost::json::object& payload);
// The same with the payload's compact JSON text, which the call takes over.
boost::asio::awaitable<server::http::Response> plane_call(const server::AppState& state, const char* method,
                                                          std::string payload);

// The response a reply envelope of `method` asks for: its "status" (an
// integer from 200 to 999) and its "body" as compact JSON, left out for 204
// and 304, which need no "body". A reply that is not an object, a missing or
// other status, or a missing "body" is the internal error with a
// "wire_contract_failed" line naming the member.
server::http::Response envelope_response(std::string_view method, std::string_view reply);

// The file bytes of a "file_content" reply whose status is 200, whose "body"
// must hold "content_b64" as a string (else the internal error and the
// line); every other reply as `envelope_response` answers it.
boost::asio::awaitable<server::http::Response> content_response(std::string reply);

boost::asio::awaitable<server::http::Response> batches_list(server::AppState state, server::http::Request& request);
boost::asio::awaitable<server::http::Response> batches_create(server::AppState state, server::http::Request& request);
boost::asio::awaitable<server::http::Response> batches_retrieve(server::AppState state,
                                                                server::http::Request& request);
boost::asio::awaitable<server::http::Response> batches_cancel(server::AppState state, server::http::Request& request);
boost::asio::awaitable<server::http::Response> files_retrieve(server::AppState state, server::http::Request& request);
boost::asio::awaitable<server::http::Response> files_content(server::AppState state, server::http::Request& request);

}  // namespace route_batches

#pragma once
// The steps between the control plane's admission and the first attempt:
// the request's attempt guard, its request permit, and the answer to an
// admission document that broke the wire contract.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "common/expected.h"
#include "errors/public_error.h"
#include "runtime/semaphore.h"
#include "server/app_state.h"
#include "server/http/response.h"
#include "settlement/guard/guard.h"

namespace respond {

settlement::AttemptGuard new_guard(std::shared_ptr<bridge::Bridge> bridge,
                                   std::shared_ptr<settlement::ActiveCounter> active, std::string request_id,
                                   std::chrono::steady_clock::time_point started);

// One request permit, waited for until `deadline` (a free permit is taken
// even past it). On the deadline the request is abandoned (class `timeout`)
// and the finished 503 answer is returned instead. The guard's control-plane
// calls are bounded by the same deadline from here on.
boost::asio::awaitable<common::Expected<runtime::Permit, server::http::Response>> acquire_permit(
    std::chrono::steady_clock::time_point deadline, const server::AppState& state,
    settlement::AttemptGuard& guard);

// 503 "gateway_draining" (Retry-After 10): the request semaphore was closed.
errors::PublicError draining_error();

// 500 "internal_error"; when the raw document names a non-empty request id,
// the request is first abandoned under it (class `internal`).
boost::asio::awaitable<server::http::Response> wire_drift_response(
    std::chrono::steady_clock::time_point started, const server::AppState& state,
    const boost::json::value& document);

// The request id a raw admission document names, when it is a non-empty text.
std::optional<std::string> document_request_id(const boost::json::value& document);

}  // namespace respond

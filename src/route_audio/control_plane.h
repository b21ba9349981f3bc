#pragma once
// The audio routes' first steps: the control plane's word on the caller and
// the request permit taken before any input is read.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/expected.h"
#include "errors/public_error.h"
#include "runtime/semaphore.h"
#include "server/app_state.h"
#include "server/http/request.h"

namespace route_audio {

// One control-plane call bounded by the request deadline: its reply, its
// public error, or the 503 "deadline_exceeded" when the deadline comes first.
boost::asio::awaitable<common::Expected<std::string, errors::PublicError>> call_control_plane(
    const server::AppState& state, const char* method, std::string argument,
    std::chrono::steady_clock::time_point deadline);

// The same for the call that admits the request: a reply that comes after
// the request stopped waiting is honoured in the background (the admitted
// request is abandoned).
boost::asio::awaitable<common::Expected<std::string, errors::PublicError>> admit_by_control_plane(
    const server::AppState& state, const char* method, std::string argument,
    std::chrono::steady_clock::time_point deadline);

// The caller's bearer key once "authenticate" has accepted it (any reply
// text counts as acceptance).
boost::asio::awaitable<common::Expected<std::string, errors::PublicError>> authenticate(
    const server::AppState& state, const server::http::Headers& headers,
    std::chrono::steady_clock::time_point deadline);

// One permit of the request semaphore, waited for until the deadline (a
// permit and the deadline arriving together: the permit is taken). Nothing
// is settled or abandoned on a refusal.
boost::asio::awaitable<common::Expected<runtime::Permit, errors::PublicError>> pre_admission_permit(
    std::chrono::steady_clock::time_point deadline, const server::AppState& state);

}  // namespace route_audio

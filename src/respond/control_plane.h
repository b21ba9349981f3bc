#pragma once
// The first steps every route takes with the control plane: the word on the
// caller, the call that admits the request, and the request permit taken
// before any input is read. A plain call bounded by the request deadline is
// `bridge::call_by_deadline`.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "common/expected.h"
#include "errors/public_error.h"
#include "jsonio/budget.h"
#include "runtime/semaphore.h"
#include "server/app_state.h"
#include "server/http/request.h"
#include "settlement/late_reply.h"

namespace respond {

// {"raw_key": key}, the argument of "authenticate".
std::string key_argument(const std::string& key);

// The call that admits the request, bounded by its deadline (503
// "deadline_exceeded"), or the host's refusal: a reply that comes after the
// request stopped waiting is honoured in the background (the admitted
// request is abandoned, the capture record the host began for it dropped
// with its line). The reply taken owns what it admitted until the
// caller closes it or hands it to the request's guard.
boost::asio::awaitable<common::Expected<settlement::OwnedReply, errors::PublicError>> admit_by_control_plane(
    const server::AppState& state, const char* method, std::string argument,
    std::chrono::steady_clock::time_point deadline);

// A control-plane reply read as JSON. A reply that is not JSON writes the
// "wire_contract_failed" line naming `contract` (the reply's call) and its
// fault, and gets the internal error, so that no 500 leaves the log empty.
// An integer 64 bits cannot carry is held as a double, so a member read as
// an integer refuses it where it is read; one the route never reads is not
// judged.
// With `claim`, the value is charged to it as it is built; past it, the
// gateway's own 503 and no contract line.
common::Expected<boost::json::value, errors::PublicError> reply_json(std::string_view contract, std::string_view reply,
                                                                     jsonio::Claim* claim = nullptr);

// A reply the route sends on as it stands, checked as reply_json checks it
// and written again as compact JSON, its numbers as the host wrote them
// (jsonio::compact_text): a relayed integer is never the host's fault for
// its width.
common::Expected<std::string, errors::PublicError> relayed_json(std::string_view contract, std::string_view reply);

// The caller's bearer key once "authenticate" has accepted it (any reply
// text counts as acceptance).
boost::asio::awaitable<common::Expected<std::string, errors::PublicError>> authenticate(
    const server::AppState& state, const server::http::Headers& headers,
    std::chrono::steady_clock::time_point deadline);

// One permit of the request semaphore, waited for until the deadline (a
// permit and the deadline arriving together: the permit is taken); none when
// the deadline came first. A closed semaphore's permit is returned empty.
boost::asio::awaitable<std::optional<runtime::Permit>> request_permit_before(
    const server::AppState& state, std::chrono::steady_clock::time_point deadline);

// `request_permit_before` as the one-body routes answer it: the deadline as
// 503 "deadline_exceeded", a draining gateway as its own refusal. Nothing is
// settled or abandoned on a refusal.
boost::asio::awaitable<common::Expected<runtime::Permit, errors::PublicError>> pre_admission_permit(
    std::chrono::steady_clock::time_point deadline, const server::AppState& state);

}  // namespace respond

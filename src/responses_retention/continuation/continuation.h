#pragma once
// Hands a finished Responses output's memory to the control plane, so that a
// later request can continue from it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/expected.h"
#include "errors/public_error.h"
#include "responses_retention/retention.h"
#include "server/app_state.h"

namespace responses_retention {

// Room on the request's account for what the call holds: the argument's
// text while it is written, then the interpreter's copy beside it while it is
// handed on. Given back when the call has returned.
class ArgumentRoom {
 public:
  virtual ~ArgumentRoom() = default;
  // The room becomes `total` bytes, waited for in the request's turn; false
  // when it cannot be had, nothing taken.
  virtual boost::asio::awaitable<bool> cover(std::uint64_t total) = 0;
};

// The two steps of `remember_continuation`, for a caller that lets the
// retention go between them: the retention's argument, counted in `room`
// before it is written (none when the output was refused or overflowed),
// then the argument handed on, the interpreter's copy counted first.
boost::asio::awaitable<common::Expected<std::optional<std::string>, errors::PublicError>> counted_remember_argument(
    const std::string& request_id, const ResponsesRetention& retention, const std::optional<std::string>& carrier,
    ArgumentRoom& room);
boost::asio::awaitable<common::Expected<common::Ok, errors::PublicError>> hand_on_remember_argument(
    const server::AppState& state, std::string argument, std::chrono::steady_clock::time_point deadline,
    ArgumentRoom& room);

// Calls "remember" once with the retention's argument, unless the output was
// refused or overflowed the budget. Any reply is success; the bridge's error
// is returned unchanged, and a call still unanswered at the request's
// deadline answers as that deadline's error. No retry. The argument is
// counted in `room` before it is written: one that cannot be had is not
// sent, answered as the gateway's own refusal (503 "gateway_unavailable").
boost::asio::awaitable<common::Expected<common::Ok, errors::PublicError>> remember_continuation(
    const server::AppState& state, const std::string& request_id, const ResponsesRetention& retention,
    const std::optional<std::string>& carrier, std::chrono::steady_clock::time_point deadline, ArgumentRoom& room);

// The diagnostic line of an answer delivered without its continuation: the
// control plane did not take what was to be remembered.
void log_not_remembered(std::string_view request_id, const errors::PublicError& error);

}  // namespace responses_retention

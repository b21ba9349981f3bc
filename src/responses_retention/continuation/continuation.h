#pragma once
// Hands a finished Responses output's memory to the control plane, so that a
// later request can continue from it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/expected.h"
#include "errors/public_error.h"
#include "responses_retention/retention.h"
#include "server/app_state.h"

namespace responses_retention {

// Calls "remember" once with the retention's argument, unless the output was
// refused or overflowed the budget. Any reply is success; the bridge's error
// is returned unchanged, and a call still unanswered at the request's
// deadline answers as that deadline's error. No retry.
boost::asio::awaitable<common::Expected<common::Ok, errors::PublicError>> remember_continuation(
    const server::AppState& state, const std::string& request_id, const ResponsesRetention& retention,
    const std::optional<std::string>& carrier, std::chrono::steady_clock::time_point deadline);

// The diagnostic line of an answer delivered without its continuation: the
// control plane did not take what was to be remembered.
void log_not_remembered(std::string_view request_id, const errors::PublicError& error);

}  // namespace responses_retention

#include "responses_retention/continuation/continuation.h"

#include <boost/json/object.hpp>

#include "bridge/bounded_call.h"
#include "dialects/readers.h"
#include "diag/diag.h"
#include "jsonio/budget.h"

namespace responses_retention {

namespace {

// The gateway's own refusal of an argument its room cannot be had for, with
// its "reply_over_budget" line.
errors::PublicError over_budget(std::string_view what, std::uint64_t bytes) {
  return dialects::reply_over_budget(what, bytes).public_error();
}

}  // namespace

boost::asio::awaitable<common::Expected<std::optional<std::string>, errors::PublicError>> counted_remember_argument(
    const std::string& request_id, const ResponsesRetention& retention, const std::optional<std::string>& carrier,
    ArgumentRoom& room) {
  if (retention.overflowed() || retention.refused()) co_return std::nullopt;
  const std::uint64_t text = jsonio::string_bytes(remember_argument_size(request_id, retention, carrier));
  if (!co_await room.cover(text)) co_return common::unexpected(over_budget("remember", text));
  co_return remember_argument(request_id, retention, carrier);
}

boost::asio::awaitable<common::Expected<common::Ok, errors::PublicError>> hand_on_remember_argument(
    const server::AppState& state, std::string argument, std::chrono::steady_clock::time_point deadline,
    ArgumentRoom& room) {
  const std::uint64_t handed_on = bridge::handed_on_bytes(argument);
  if (!co_await room.cover(handed_on)) co_return common::unexpected(over_budget("remember", handed_on));
  // A stop whose grace has ended stops the wait as the deadline would: the
  // answer goes out and its account follows within the stop.
  bridge::CallResult reply =
      co_await bridge::call_until_released(*state.bridge, "remember", std::move(argument), deadline, state.stop_release);
  co_await room.cover(0);
  if (!reply) co_return common::unexpected(std::move(reply).error());
  co_return common::Ok{};
}

boost::asio::awaitable<common::Expected<common::Ok, errors::PublicError>> remember_continuation(
    const server::AppState& state, const std::string& request_id, const ResponsesRetention& retention,
    const std::optional<std::string>& carrier, std::chrono::steady_clock::time_point deadline, ArgumentRoom& room) {
  // Built whole before the wait: the bridge thread never sees the retention.
  auto argument = co_await counted_remember_argument(request_id, retention, carrier, room);
  if (!argument) co_return common::unexpected(std::move(argument).error());
  if (!*argument) co_return common::Ok{};
  co_return co_await hand_on_remember_argument(state, std::move(**argument), deadline, room);
}

void log_not_remembered(std::string_view request_id, const errors::PublicError& error) {
  boost::json::object line;
  line["event"] = "responses_continuation_not_remembered";
  line["request_id"] = request_id;
  line["code"] = error.code;
  diag::emit(line);
}

}  // namespace responses_retention

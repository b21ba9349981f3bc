#include "responses_retention/continuation/continuation.h"

#include <boost/json/object.hpp>

#include "bridge/bounded_call.h"
#include "diag/diag.h"

namespace responses_retention {

boost::asio::awaitable<common::Expected<common::Ok, errors::PublicError>> remember_continuation(
    const server::AppState& state, const std::string& request_id, const ResponsesRetention& retention,
    const std::optional<std::string>& carrier, std::chrono::steady_clock::time_point deadline) {
  if (retention.overflowed() || retention.refused()) co_return common::Ok{};
  // Built whole before the wait: the bridge thread never sees the retention.
  std::string argument = remember_argument(request_id, retention, carrier);
  bridge::CallResult reply = co_await bridge::call_by_deadline(*state.bridge, "remember", std::move(argument), deadline);
  if (!reply) co_return common::unexpected(std::move(reply).error());
  co_return common::Ok{};
}

void log_not_remembered(std::string_view request_id, const errors::PublicError& error) {
  boost::json::object line;
  line["event"] = "responses_continuation_not_remembered";
  line["request_id"] = request_id;
  line["code"] = error.code;
  diag::emit(line);
}

}  // namespace responses_retention

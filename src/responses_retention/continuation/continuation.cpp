#include "responses_retention/continuation/continuation.h"

#include "bridge/bounded_call.h"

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

}  // namespace responses_retention

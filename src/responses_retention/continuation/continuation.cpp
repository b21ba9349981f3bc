#include "responses_retention/continuation/continuation.h"

#include "bridge/bridge.h"

namespace responses_retention {

boost::asio::awaitable<common::Expected<common::Ok, errors::PublicError>> remember_continuation(
    const server::AppState& state, const std::string& request_id, const ResponsesRetention& retention,
    const std::optional<std::string>& carrier) {
  if (retention.overflowed() || retention.refused()) co_return common::Ok{};
  // Built whole before the wait: the bridge thread never sees the retention.
  std::string argument = remember_argument(request_id, retention, carrier);
  bridge::CallResult reply = co_await state.bridge->call("remember", std::move(argument));
  if (!reply) co_return common::unexpected(std::move(reply).error());
  co_return common::Ok{};
}

}  // namespace responses_retention

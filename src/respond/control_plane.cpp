#include "respond/control_plane.h"

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "bridge/bounded_call.h"
#include "capture/port.h"
#include "diag/diag.h"
#include "errors/failure.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "relay/failures.h"
#include "respond/permit.h"
#include "respond/request_budget.h"
#include "respond/respond.h"
#include "settlement/late_reply.h"

namespace respond {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

errors::PublicError deadline_error(std::string message) {
  return errors::Failure::make(errors::FailureClass::timeout, std::move(message)).public_error();
}

}  // namespace

std::string key_argument(const std::string& key) {
  boost::json::object o;
  o["raw_key"] = key;
  return jsonio::compact_json(o);
}

boost::asio::awaitable<common::Expected<settlement::OwnedReply, errors::PublicError>> admit_by_control_plane(
    const server::AppState& state, const char* method, std::string argument, Clock::time_point deadline) {
  // The call may outlive the request and `serve`: it does not keep the
  // collector alive. Named before the wait: GCC 12 may destroy a temporary
  // in a co_await's operand twice.
  settlement::Unserved unserved = [collector = std::weak_ptr(state.capture)](std::string_view request_id) {
    capture::drop_unserved(collector.lock(), request_id);
  };
  std::optional<settlement::OwnedReply> reply = co_await settlement::admit_before(
      state.bridge, state.active_tasks, method, std::move(argument), deadline, std::move(unserved));
  if (!reply) co_return common::unexpected(relay::deadline_failure().public_error());
  // A host that raised admitted nothing.
  if (!reply->reply()) co_return common::unexpected(reply->take().error());
  co_return std::move(*reply);
}

boost::asio::awaitable<common::Expected<std::string, errors::PublicError>> authenticate(
    const server::AppState& state, const server::http::Headers& headers, Clock::time_point deadline) {
  auto key = bearer_key(headers);
  if (!key) co_return common::unexpected(std::move(key.error()));
  auto reply = co_await bridge::call_by_deadline(*state.bridge, "authenticate", key_argument(*key), deadline);
  if (!reply) co_return common::unexpected(std::move(reply.error()));
  co_return std::move(*key);
}

common::Expected<boost::json::value, errors::PublicError> reply_json(std::string_view contract, std::string_view reply,
                                                                     jsonio::Claim* claim) {
  auto parsed = jsonio::parse(reply, jsonio::ParseOptions{.claim = claim});
  if (!parsed) {
    if (parsed.error().over_budget) return common::unexpected(over_budget_error());
    diag::wire_contract_failed(contract, parsed.error());
    return common::unexpected(errors::PublicError::internal_error());
  }
  return std::move(*parsed);
}

common::Expected<std::string, errors::PublicError> relayed_json(std::string_view contract, std::string_view reply) {
  auto written = jsonio::compact_text(reply);
  if (!written) {
    diag::wire_contract_failed(contract, written.error());
    return common::unexpected(errors::PublicError::internal_error());
  }
  return std::move(*written);
}

boost::asio::awaitable<std::optional<runtime::Permit>> request_permit_before(const server::AppState& state,
                                                                            Clock::time_point deadline) {
  std::optional<runtime::Permit> permit = state.request_permits->try_acquire();
  if (!permit) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    auto raced = co_await (state.request_permits->acquire() || timer.async_wait(boost::asio::use_awaitable));
    if (raced.index() == 0) permit = std::move(std::get<0>(raced));
  }
  co_return permit;
}

boost::asio::awaitable<common::Expected<runtime::Permit, errors::PublicError>> pre_admission_permit(
    Clock::time_point deadline, const server::AppState& state) {
  std::optional<runtime::Permit> permit = co_await request_permit_before(state, deadline);
  if (!permit) co_return common::unexpected(deadline_error("gateway execution queue deadline exceeded"));
  if (!permit->held()) co_return common::unexpected(respond::draining_error());
  co_return std::move(*permit);
}

}  // namespace respond

/*
 * Holds the first waits of an audio request to one shared deadline. A control-plane call yields an
 * empty optional when time runs out, and the permit wait leaves one empty in the same way; both
 * become a timeout error. A refusal that did arrive is passed on as it came. authenticate builds
 * on call_control_plane, while admission has its own path because its reply still matters after
 * the caller has gone.
 */
#include "route_audio/control_plane.h"

#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "admission/permit/permit.h"
#include "bridge/bounded_call.h"
#include "encode/compact_json.h"
#include "errors/failure.h"
#include "respond/respond.h"
#include "settlement/late_reply.h"

namespace route_audio {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

errors::PublicError deadline_error(std::string message) {
  return errors::Failure::make(errors::FailureClass::timeout, std::move(message)).public_error();
}

}  // namespace

boost::asio::awaitable<common::Expected<std::string, errors::PublicError>> call_control_plane(
    const server::AppState& state, const char* method, std::string argument, Clock::time_point deadline) {
  std::optional<bridge::CallResult> reply = co_await bridge::call_before(*state.bridge, method, std::move(argument),
                                                                         deadline);
  if (!reply) co_return common::unexpected(deadline_error("gateway execution deadline exceeded"));
  // Text and public error alike pass through unchanged; only a missing reply is turned into an
  // error here.
  co_return std::move(*reply);
}

boost::asio::awaitable<common::Expected<std::string, errors::PublicError>> admit_by_control_plane(
    const server::AppState& state, const char* method, std::string argument, Clock::time_point deadline) {
  // The active tasks go along with the bridge because a late reply is dealt with after this
  // coroutine has returned.
  std::optional<bridge::CallResult> reply =
      co_await settlement::admit_before(state.bridge, state.active_tasks, method, std::move(argument), deadline);
  if (!reply) co_return common::unexpected(deadline_error("gateway execution deadline exceeded"));
  co_return std::move(*reply);
}

boost::asio::awaitable<common::Expected<std::string, errors::PublicError>> authenticate(
    const server::AppState& state, const server::http::Headers& headers, Clock::time_point deadline) {
  auto key = respond::bearer_key(headers);
  if (!key) co_return common::unexpected(std::move(key.error()));
  boost::json::object argument;
  // Copied, not moved: the key itself is the result once the call succeeds.
  argument["raw_key"] = *key;
  auto reply = co_await call_control_plane(state, "authenticate", encode::compact_json(argument), deadline);
  if (!reply) co_return common::unexpected(std::move(reply.error()));
  co_return std::move(*key);
}

boost::asio::awaitable<common::Expected<runtime::Permit, errors::PublicError>> pre_admission_permit(
    Clock::time_point deadline, const server::AppState& state) {
  // A free permit is taken at once, with no timer and no look at the deadline.
  std::optional<runtime::Permit> permit = state.request_permits->try_acquire();
  if (!permit) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    // Whichever side finishes first cancels the other. Index 0 is the permit; if the timer wins,
    // permit stays empty and the timeout below applies.
    auto raced = co_await (state.request_permits->acquire() || timer.async_wait(boost::asio::use_awaitable));
    if (raced.index() == 0) permit = std::move(std::get<0>(raced));
  }
  if (!permit) co_return common::unexpected(deadline_error("gateway execution queue deadline exceeded"));
  // A permit may come back without being held, which is answered as draining and not as a timeout.
  // The empty case has to be ruled out first, since this line dereferences the optional.
  if (!permit->held()) co_return common::unexpected(admission::draining_error());
  co_return std::move(*permit);
}

}  // namespace route_audio

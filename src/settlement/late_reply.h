#pragma once
// A control-plane call whose reply may open an account (admit a request,
// start an attempt), raced against the request's deadline. The request stops
// waiting at its deadline (or when its client leaves), but the call runs to
// the end in a task of its own, and a reply that comes after the caller
// stopped waiting is still honoured: what it opened is closed in the
// background, so that the control plane never holds an admission or an
// attempt nobody accounts for.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bridge/bridge.h"
#include "errors/failure.h"
#include "settlement/guard/deliver.h"

namespace settlement {

// Where the account of a reply nobody waits for is delivered from.
struct LateAccount {
  boost::asio::any_io_executor loop;
  std::shared_ptr<bridge::Bridge> bridge;
  std::shared_ptr<ActiveCounter> active;
};

// Closes what `reply` (the control plane's text or the bridge's error)
// opened, its caller having stopped waiting for `why`: class `timeout`
// ("gateway execution deadline exceeded") at the deadline, `cancelled`
// ("gateway request was cancelled") when the caller was cancelled. Runs on
// the request's loop, on the call's task or the departing caller's.
using HonourLate = std::function<void(const LateAccount& account, const bridge::CallResult& reply,
                                      const errors::Failure& why)>;

// The reply, or none when `deadline` came first (`Clock::time_point::max()`:
// awaited while the caller stays). The call is made even when the deadline
// has passed; a reply nobody waits for goes to `honour`, its task counted in
// `active` until it ends.
boost::asio::awaitable<std::optional<bridge::CallResult>> reply_before(
    std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<ActiveCounter> active, const char* method,
    std::string argument, std::chrono::steady_clock::time_point deadline, HonourLate honour);

// An admission: none at once, and no call, when the deadline has passed. A
// late reply that names a request (a non-empty "request_id") is abandoned
// with the failure its caller stopped for.
boost::asio::awaitable<std::optional<bridge::CallResult>> admit_before(
    std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<ActiveCounter> active, const char* method,
    std::string argument, std::chrono::steady_clock::time_point deadline);

}  // namespace settlement

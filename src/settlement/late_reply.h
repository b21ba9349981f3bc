#pragma once
// A control-plane call whose reply may open an account (admit a request,
// start an attempt), raced against the request's deadline. The request stops
// waiting at its deadline (or when its client leaves), but the call runs to
// the end in a task of its own, and a reply that comes after the caller
// stopped waiting is still honoured: what it opened is closed in the
// background, so that the control plane never holds an admission or an
// attempt nobody accounts for. A reply the caller does take is owned from
// that instant until the caller closes what it opened or hands it to the
// request's guard: a caller that unwinds at any later suspension point (its
// client left) still closes it, once.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bridge/bridge.h"
#include "errors/failure.h"
#include "settlement/admitted.h"
#include "settlement/guard/deliver.h"

namespace settlement {

// Where the account of a reply nobody waits for is delivered from.
struct LateAccount {
  boost::asio::any_io_executor loop;
  std::shared_ptr<bridge::Bridge> bridge;
  std::shared_ptr<ActiveCounter> active;
  // The reply came after a stop dropped the call's task: delivered with no
  // run time, before `serve` returns.
  bool stopped = false;
};

// Why a reply went to its `HonourLate`, for its line: "stopped" (a stop
// dropped the call's task), "deadline" or "caller_left".
std::string_view late_why(const LateAccount& account, const errors::Failure& why);

// Closes what `reply` (the control plane's text or the bridge's error)
// opened, its caller having stopped waiting for `why`: class `timeout`
// ("gateway execution deadline exceeded") at the deadline, `cancelled`
// ("gateway request was cancelled") when the caller was cancelled. No reply
// at all: a stop dropped the call while it still waited for a bridge thread,
// so it was never made, and what the caller owed on its answer is closed
// here instead. Runs on the request's loop (the call's task, or the
// departing caller's unwinding), or on the thread that tears the run time
// down.
using HonourLate = std::function<void(const LateAccount& account, std::optional<bridge::CallResult> reply,
                                      const errors::Failure& why)>;

// A reply its caller took, and the account it may have opened. Let go while
// it still owns that account, it is honoured as a reply its caller stopped
// waiting for when it left (`cancelled`).
class OwnedReply {
 public:
  OwnedReply(LateAccount account, HonourLate honour, bridge::CallResult reply);
  OwnedReply(OwnedReply&& other) noexcept;
  OwnedReply& operator=(OwnedReply&&) = delete;
  OwnedReply(const OwnedReply&) = delete;
  ~OwnedReply();

  // The reply, while it is owned.
  const bridge::CallResult& reply() const { return *reply_; }
  // The loop of the request that took it.
  const boost::asio::any_io_executor& loop() const { return account_.loop; }
  // The account is its holder's from here (a guard took it over, or the
  // holder closed it); the reply's text is let go.
  void release() { reply_.reset(); }
  // The same, keeping the reply.
  bridge::CallResult take();

 private:
  LateAccount account_;
  HonourLate honour_;
  std::optional<bridge::CallResult> reply_;
};

// The reply, or none when `deadline` came first (`Clock::time_point::max()`:
// awaited while the caller stays). The call is made even when the deadline
// has passed; a reply nobody waits for goes to `honour`, its task counted in
// `active` until it ends, and so does a reply taken and let go unreleased.
// A call a stop drops before it was made goes to `honour` with no reply.
boost::asio::awaitable<std::optional<OwnedReply>> reply_before(
    std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<ActiveCounter> active, const char* method,
    std::string argument, std::chrono::steady_clock::time_point deadline, HonourLate honour);

// What else an admitted request holds that no answer will close once it is
// abandoned unserved (the capture record the host began in its admission),
// let go under the request's id.
using Unserved = std::function<void(std::string_view request_id)>;

// An admission: none at once, and no call, when the deadline has passed. A
// reply nobody waits for, or let go unreleased, is abandoned under the
// request it names (`admitted_request_id`) with the failure its caller
// stopped for, read off the loop when it is large, and `unserved` is told
// that request's id.
boost::asio::awaitable<std::optional<OwnedReply>> admit_before(
    std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<ActiveCounter> active, const char* method,
    std::string argument, std::chrono::steady_clock::time_point deadline, Unserved unserved);

}  // namespace settlement

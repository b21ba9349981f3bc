/*
 * Races a bridge call against a deadline and, for calls that allow it, against a shutdown release
 * as well. The three functions are layers: the innermost yields an empty optional on timeout, the
 * next turns that into a public error, and the outermost adds the release around both. Losing a
 * race ends the wait and not necessarily the call: the bridge takes back one still waiting for a
 * permit, while one that holds a permit runs on.
 */
#include "bridge/bounded_call.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "errors/failure.h"
#include "errors/public_error.h"
#include "runtime/answer_release.h"
#include "runtime/cancellation.h"

namespace bridge {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<std::optional<CallResult>> call_before(Bridge& bridge, const char* method,
                                                                      std::string argument,
                                                                      std::chrono::steady_clock::time_point deadline) {
  // Without this check a call whose deadline has passed would still be submitted, since the left
  // side of the race starts first.
  if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, deadline);
  // as_tuple hands the timer's error back as a value, so a cancelled timer finishes as index 1
  // instead of throwing.
  auto raced = co_await (bridge.call(method, std::move(argument)) ||
                         timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (raced.index() == 1) {
    // The timer's side also ends when a departing caller cancels both.
    co_await runtime::unwind_if_cancelled();
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(raced));
}

boost::asio::awaitable<CallResult> call_by_deadline(Bridge& bridge, const char* method, std::string argument,
                                                    std::chrono::steady_clock::time_point deadline) {
  auto reply = co_await call_before(bridge, method, std::move(argument), deadline);
  if (!reply) {
    co_return common::unexpected(
        errors::Failure::make(errors::FailureClass::timeout, "gateway execution deadline exceeded").public_error());
  }
  co_return std::move(*reply);
}

namespace {

errors::PublicError stopped_at_shutdown() {
  return errors::Failure::make(errors::FailureClass::unavailable, "gateway stopped waiting at shutdown").public_error();
}

// Counts one wait under way on the release for as long as it lasts, however
// it ends.
class CountedWait {
 public:
  explicit CountedWait(runtime::AnswerRelease& release) : release_(release) { release_.waiting.fetch_add(1); }
  ~CountedWait() { release_.waiting.fetch_sub(1); }
  CountedWait(const CountedWait&) = delete;
  CountedWait& operator=(const CountedWait&) = delete;

 private:
  runtime::AnswerRelease& release_;
};

}  // namespace

boost::asio::awaitable<CallResult> call_until_released(Bridge& bridge, const char* method, std::string argument,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       std::shared_ptr<runtime::AnswerRelease> release) {
  if (!release) co_return co_await call_by_deadline(bridge, method, std::move(argument), deadline);
  // Once the release is set, nothing is submitted and the wait is not counted.
  if (release->released.is_set()) co_return common::unexpected(stopped_at_shutdown());
  // The reference inside stays valid because the coroutine's own shared_ptr parameter outlives
  // this local.
  CountedWait counted(*release);
  // A passed deadline comes back as index 0 carrying the timeout error, so index 1 is left for the
  // release or a cancellation.
  auto raced = co_await (call_by_deadline(bridge, method, std::move(argument), deadline) || release->released.wait());
  if (raced.index() == 1) {
    // The release's side also ends when a departing caller cancels both.
    co_await runtime::unwind_if_cancelled();
    co_return common::unexpected(stopped_at_shutdown());
  }
  co_return std::move(std::get<0>(raced));
}

}  // namespace bridge

/*
 * Races the reading of a session's socket against a deadline while a request is in flight. One
 * coroutine moves messages into the pending queue, the other sleeps, and whichever finishes first
 * ends the watch.
 */
#include "route_responses_ws/in_flight.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace route_responses_ws {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

namespace {

net::awaitable<void> queue_messages(Socket& socket, PendingFrames& pending) {
  while (true) {
    std::optional<Message> message = co_await socket.receive();
    // A true result from `push` means the queue refused the message, which ends the watch just as
    // a closed socket does.
    if (!message || pending.push(std::move(*message))) co_return;
  }
}

net::awaitable<void> sleep_until(Clock::time_point deadline) {
  net::steady_timer timer(co_await net::this_coro::executor, deadline);
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

// The deadline passing, looked at again when it comes: an answer whose end
// became owed meanwhile is waited for.
net::awaitable<void> expire(Clock::time_point deadline, const runtime::Event* settling) {
  co_await sleep_until(deadline);
  // If `settling` is set by now, this sleeps until the latest time there is; otherwise the
  // deadline has already passed and it returns at once.
  co_await sleep_until(reach(deadline, settling));
}

}  // namespace

Clock::time_point reach(Clock::time_point deadline, const runtime::Event* settling) {
  return settling != nullptr && settling->is_set() ? Clock::time_point::max() : deadline;
}

net::awaitable<void> watch_socket(Socket& socket, PendingFrames& pending, Clock::time_point deadline,
                                  const runtime::Event* settling) {
  auto queued = queue_messages(socket, pending);
  auto expired = expire(deadline, settling);
  co_await (std::move(queued) || std::move(expired));
}

}  // namespace route_responses_ws

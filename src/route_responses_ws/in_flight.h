#pragma once
// One step of a session's work while a request is in flight (the in-process
// request, or one read of its answer's body), raced against what must stop
// it: the frame deadline, the client leaving or closing, or the client
// sending more than the pending queue holds. Messages that arrive meanwhile
// are queued. An answer whose provider has finished and whose account is
// being settled is past the deadline's reach: once its `settling` flag is
// set, only the client ends the wait (as on an HTTP stream).

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "route_responses_ws/pending.h"
#include "route_responses_ws/socket.h"
#include "runtime/event.h"

namespace route_responses_ws {

// `deadline`, or none (the latest time there is) once `settling` is set.
Clock::time_point reach(Clock::time_point deadline, const runtime::Event* settling);

// Completes when the session must stop: the deadline passes (unless
// `settling` is set by then), the client is gone, or a message does not fit
// the queue. Queues every other message.
boost::asio::awaitable<void> watch_socket(Socket& socket, PendingFrames& pending, Clock::time_point deadline,
                                          const runtime::Event* settling);

// The step's output, or none when the session must stop; the step is then
// dropped unfinished (cancelled at its pending wait).
template <class T>
boost::asio::awaitable<std::optional<T>> while_connected(Socket& socket, PendingFrames& pending,
                                                        Clock::time_point deadline,
                                                        boost::asio::awaitable<T> step,
                                                        const runtime::Event* settling = nullptr) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (Clock::now() >= reach(deadline, settling)) co_return std::nullopt;
  auto watched = watch_socket(socket, pending, deadline, settling);
  std::variant<T, std::monostate> raced = co_await (std::move(step) || std::move(watched));
  if (raced.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

}  // namespace route_responses_ws

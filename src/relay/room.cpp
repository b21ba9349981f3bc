#include "relay/room.h"

// g++ 12 pairs the coroutine frame's sized delete with the global new once
// both are inlined here, though Asio allocates the frame with its own
// operator new; the warning is spurious.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/cancellation.h"
#include "server/http/limits.h"

namespace relay {

namespace asio = boost::asio;

AnswerPlace::AnswerPlace(server::http::RequestAccount* account) : account_(account) {
  if (account_ != nullptr) account_->join_answer_line(kMostAnswerHeld);
}

AnswerPlace::~AnswerPlace() {
  if (account_ != nullptr) account_->leave_answer_line();
}

asio::awaitable<bool> cover_in_turn(jsonio::Claim& claim, std::uint64_t total, server::http::RequestAccount* account,
                                    Clock::time_point deadline, std::uint64_t passing) {
  Clock::duration pause = std::chrono::milliseconds(5);
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (claim.cover(total)) co_return true;
    const std::uint64_t shortfall = total - std::min(total, claim.held());
    if (account == nullptr || !account->could_take_alone(shortfall, passing)) co_return false;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) co_return false;
    asio::steady_timer timer(executor, std::min(pause, deadline - now));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await runtime::unwind_if_cancelled();
    pause = std::min<Clock::duration>(2 * pause, std::chrono::milliseconds(50));
  }
}

}  // namespace relay

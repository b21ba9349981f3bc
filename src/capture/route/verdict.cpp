#include "capture/route/verdict.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/oneshot.h"

namespace capture::route {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<std::optional<std::optional<bool>>> await_verdict(std::shared_ptr<collector::Verdict> verdict,
                                                                  std::chrono::steady_clock::time_point deadline) {
  if (auto answer = verdict->poll()) co_return answer;
  // The delivery worker wakes the wait through the run time's own one-shot:
  // it holds no timer or context of the run time, which drops the waiting
  // coroutine at its teardown, so a verdict given after `serve` returned
  // touches nothing that is gone.
  auto [wake, woken] = runtime::Oneshot<bool>::make();
  auto sender = std::make_shared<runtime::Oneshot<bool>::Sender>(std::move(wake));
  verdict->on_ready([sender] { sender->send(true); });
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    co_await woken.receive();
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    boost::system::error_code ignored;
    co_await (woken.receive() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
  }
  co_return verdict->poll();
}

}  // namespace capture::route

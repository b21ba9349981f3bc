#include "capture/route/verdict.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace capture::route {

namespace asio = boost::asio;

asio::awaitable<std::optional<std::optional<bool>>> await_verdict(std::shared_ptr<collector::Verdict> verdict,
                                                                  std::chrono::steady_clock::time_point deadline) {
  if (auto answer = verdict->poll()) co_return answer;
  // The timer is woken on its own executor, never touched from the
  // answering thread.
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
  verdict->on_ready([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
  if (!verdict->poll()) {
    boost::system::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return verdict->poll();
}

}  // namespace capture::route

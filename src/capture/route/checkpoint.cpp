#include "capture/route/checkpoint.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "capture/reasoning/checkpoint.h"

namespace capture::route {

namespace asio = boost::asio;

asio::awaitable<CheckpointWait> await_checkpoint(std::shared_ptr<collector::Collector> collector,
                                                 std::string request_id, collector::Clock::time_point deadline) {
  if (!collector) co_return CheckpointWait::passed;
  // Released armed on every way out but success, a dropped task included.
  reasoning::UnexposedCheckpoint unexposed(collector, request_id);
  reasoning::CheckpointStart start = reasoning::start_checkpoint(*collector, request_id);
  switch (start.outcome) {
    case reasoning::CheckpointStart::Outcome::not_captured:
      unexposed.disarm();
      co_return CheckpointWait::passed;
    case reasoning::CheckpointStart::Outcome::failed:
      co_return CheckpointWait::failed;
    case reasoning::CheckpointStart::Outcome::waiting:
      break;
  }
  // The delivery worker answers on its own thread; the timer is woken on
  // its executor, never touched from that thread.
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
  start.verdict->on_ready([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
  if (!start.verdict->poll()) {
    boost::system::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  std::optional<std::optional<bool>> answer = start.verdict->poll();
  if (!answer) co_return CheckpointWait::deadline_exceeded;
  if (*answer != std::optional<bool>(true)) co_return CheckpointWait::failed;
  unexposed.disarm();
  co_return CheckpointWait::passed;
}

}  // namespace capture::route

#include "bridge/bounded_call.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "errors/failure.h"
#include "errors/public_error.h"
#include "runtime/cancellation.h"

namespace bridge {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<std::optional<CallResult>> call_before(Bridge& bridge, const char* method,
                                                                      std::string argument,
                                                                      std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, deadline);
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

}  // namespace bridge

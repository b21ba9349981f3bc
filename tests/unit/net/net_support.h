#pragma once
// Running coroutines in tests: a run time of a few threads, and a blocking
// call that runs one coroutine on a strand and returns its result.

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"

namespace testing_support {

class TestRuntime {
 public:
  explicit TestRuntime(std::size_t threads = 2) : rt_(std::move(*runtime::Runtime::build(threads))) {}
  boost::asio::io_context& context() { return rt_->context(); }
  runtime::Loop& loop(std::size_t i) { return rt_->loop(i); }

  // Runs `make()` (a coroutine) on a fresh strand and waits for its result.
  template <class F>
  auto run(F make) {
    using Awaitable = decltype(make());
    using T = typename Awaitable::value_type;
    auto done = std::make_shared<std::promise<T>>();
    auto finished = done->get_future();
    boost::asio::co_spawn(
        boost::asio::make_strand(context()),
        [make, done]() mutable -> boost::asio::awaitable<void> {
          if constexpr (std::is_void_v<T>) {
            co_await make();
            done->set_value();
          } else {
            done->set_value(co_await make());
          }
        },
        [done](std::exception_ptr e) {
          if (e) done->set_exception(e);
        });
    if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      throw std::runtime_error("coroutine did not finish");
    }
    return finished.get();
  }

  void shutdown() { rt_->shutdown(); }

 private:
  std::unique_ptr<runtime::Runtime> rt_;
};

inline boost::asio::awaitable<void> sleep_ms(int ms) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                              std::chrono::milliseconds(ms));
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace testing_support

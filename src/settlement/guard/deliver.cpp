#include "settlement/guard/deliver.h"

#include <array>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "bridge/bridge.h"
#include "diag/diag.h"
#include "metrics/metrics.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"

namespace settlement {

namespace {

constexpr std::array<std::chrono::milliseconds, 4> kDelays = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(100), std::chrono::milliseconds(500),
    std::chrono::milliseconds(2000)};

boost::json::value member_or_null(const boost::json::value& argument, std::string_view key) {
  const boost::json::object* o = argument.if_object();
  const boost::json::value* v = o != nullptr ? o->if_contains(key) : nullptr;
  return v != nullptr ? *v : boost::json::value(nullptr);
}

void log_give_up(const char* method, const std::string& argument) {
  boost::json::error_code ec;
  boost::json::value read = boost::json::parse(argument, ec);
  if (ec) read = nullptr;
  boost::json::object line;
  line["event"] = "settlement_give_up";
  line["method"] = method;
  line["request_id"] = member_or_null(read, "request_id");
  line["attempt_id"] = member_or_null(read, "attempt_id");
  line["outcome"] = member_or_null(read, "outcome");
  diag::emit(line);
}

// One try on a loop of its own, for a drop after the run time is gone: the
// thread ends with the call.
void call_once_on_own_thread(std::shared_ptr<bridge::Bridge> bridge, const char* method,
                             std::string argument) {
  std::thread([bridge = std::move(bridge), method, argument = std::move(argument)]() mutable {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          (void)co_await bridge->call_owed(method, std::move(argument));
        },
        boost::asio::detached);
    io.run();
  }).detach();
}

using Verdict = runtime::Oneshot<bool>::Sender;

// The delivery task. `verdict` (when someone waits) gets the outcome, or
// false early once the next retry would end at or after `deadline`.
boost::asio::awaitable<void> run_delivery(std::shared_ptr<bridge::Bridge> bridge,
                                          [[maybe_unused]] metrics::ActiveTask active, const char* method,
                                          std::string argument,
                                          std::optional<std::chrono::steady_clock::time_point> deadline,
                                          Verdict verdict) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (std::chrono::milliseconds delay : kDelays) {
    if (delay.count() > 0) {
      if (deadline && std::chrono::steady_clock::now() + delay >= *deadline) verdict.send(false);
      boost::asio::steady_timer timer(executor, delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
      metrics::METRICS.settlement_retries.fetch_add(1, std::memory_order_relaxed);
    }
    bridge::CallResult reply = co_await bridge->call_owed(method, argument);
    if (reply) {
      verdict.send(true);
      co_return;
    }
  }
  metrics::METRICS.settlement_give_ups.fetch_add(1, std::memory_order_relaxed);
  log_give_up(method, argument);
  verdict.send(false);
}

void spawn_delivery(const boost::asio::any_io_executor& executor, std::shared_ptr<bridge::Bridge> bridge,
                    std::shared_ptr<ActiveCounter> active, const char* method, std::string argument,
                    std::optional<std::chrono::steady_clock::time_point> deadline, Verdict verdict) {
  metrics::ActiveTask counted(std::move(active));
  boost::asio::co_spawn(executor,
                        run_delivery(std::move(bridge), std::move(counted), method, std::move(argument), deadline,
                                     std::move(verdict)),
                        boost::asio::detached);
}

}  // namespace

boost::asio::awaitable<bool> deliver(std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<ActiveCounter> active,
                                     const char* method, std::string argument,
                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [verdict, outcome] = runtime::Oneshot<bool>::make();
  spawn_delivery(executor, std::move(bridge), std::move(active), method, std::move(argument), deadline,
                 std::move(verdict));
  std::optional<bool> delivered = co_await outcome.receive();
  co_return delivered.value_or(false);
}

std::optional<boost::asio::any_io_executor> current_loop(
    const std::optional<boost::asio::any_io_executor>& remembered) {
  runtime::Loop* here = runtime::current_loop();
  if (!remembered || here == nullptr || here->context().stopped()) return std::nullopt;
  auto& context =
      boost::asio::query(*remembered, boost::asio::execution::context_as<boost::asio::execution_context&>);
  if (runtime::loop_of(context) != here) return std::nullopt;
  return remembered;
}

void deliver_detached(const std::optional<boost::asio::any_io_executor>& loop,
                      std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<ActiveCounter> active,
                      const char* method, std::string argument) {
  if (!bridge) return;
  if (std::optional<boost::asio::any_io_executor> running = current_loop(loop)) {
    spawn_delivery(*running, std::move(bridge), std::move(active), method, std::move(argument), std::nullopt,
                   Verdict());
    return;
  }
  boost::json::object line;
  line["event"] = "settlement_without_run_time";
  line["method"] = method;
  diag::emit(line);
  call_once_on_own_thread(std::move(bridge), method, std::move(argument));
}

}  // namespace settlement

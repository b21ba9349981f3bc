#include "gateway/run.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "capture/collector/collector.h"
#include "capture/route/capture_response.h"
#include "diag/diag.h"
#include "memory/reclaim.h"
#include "replay/store/store.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "server/detector_memory.h"
#include "server/http/listener.h"
#include "gateway/routes.h"
#include "gateway/shutdown.h"
#include "gateway/signals.h"
#include "server/upstream_seam.h"
#include "settlement/guard/deliver.h"

namespace gateway {

namespace {

namespace net = boost::asio;
namespace http = server::http;
using server::AppState;
using server::Clock;
using server::Counter;
using server::Duration;
using namespace net::experimental::awaitable_operators;
using Result = common::Expected<common::Ok, std::string>;

constexpr auto kDrainPoll = std::chrono::milliseconds(25);

net::awaitable<void> sleep_for(Duration d) {
  net::steady_timer timer(co_await net::this_coro::executor, d);
  co_await timer.async_wait(net::use_awaitable);
}

net::awaitable<void> grace_after_stop(std::shared_ptr<runtime::Event> signalled,
                                      std::optional<StopFlag::Receiver> receiver,
                                      Duration grace) {
  co_await shutdown_requested(std::move(signalled), std::move(receiver));
  // Waits end quietly when cancelled: the server finished first.
  auto state = co_await net::this_coro::cancellation_state;
  if (state.cancelled() != net::cancellation_type::none) co_return;
  co_await sleep_for(grace);
}

// The stop's signal for the server loop; what the run's accounts were then
// is kept in `at_stop`.
net::awaitable<void> stop_and_look(std::shared_ptr<runtime::Event> signalled,
                                   std::optional<StopFlag::Receiver> receiver, const bridge::Bridge* accounts,
                                   std::optional<settlement::RunAccounts>& at_stop) {
  co_await shutdown_requested(std::move(signalled), std::move(receiver));
  at_stop = settlement::run_accounts(accounts);
}

// Once the grace has ended, the answers that wait only for their capture's
// verdict or for their continuation to be stored are released to finish
// for their clients; their connections get
// the graceful period once more to write them (a client that never reads
// cannot hold the stop longer), and the server ends earlier when they are
// done. Their records stay with delivery and the drain below.
net::awaitable<void> grace_then_release(std::shared_ptr<runtime::Event> signalled,
                                        std::optional<StopFlag::Receiver> receiver, Duration grace,
                                        std::shared_ptr<runtime::AnswerRelease> release) {
  co_await grace_after_stop(std::move(signalled), std::move(receiver), grace);
  auto state = co_await net::this_coro::cancellation_state;
  if (!release || state.cancelled() != net::cancellation_type::none) co_return;
  release->released.set();
  if (release->waiting.load() != 0) co_await sleep_for(grace);
}

}  // namespace

net::awaitable<Result> run(RunInputs in) {
  auto ex = co_await net::this_coro::executor;

  // The host's own handlers come back when the listener goes, as `run`
  // returns.
  auto signals = SignalListener::install();
  if (!signals) {
    co_return common::unexpected("failed to install signal handlers: " + signals.error());
  }
  auto signalled = std::make_shared<runtime::Event>();
  auto watching = co_await watch_signals((*signals)->fd(), signalled);
  if (!watching) {
    co_return common::unexpected("failed to install signal handlers: " + watching.error());
  }

  server::DerivedSettings derived = server::derive_settings(in.config);
  auto& context = net::query(ex, net::execution::context);
  // One engine per loop, so that a request's transfer runs on its own loop;
  // off a run time (a test's bare context) the one context serves.
  std::vector<net::any_io_executor> loops;
  if (runtime::Loop* here = runtime::loop_of(context)) {
    for (std::size_t i = 0; i < here->owner().size(); ++i) {
      loops.emplace_back(here->owner().loop(i).executor());
    }
  } else {
    loops.emplace_back(static_cast<net::io_context&>(context).get_executor());
  }
  auto upstream = server::build_upstream_client(
      std::move(loops), runtime::blocking_executor(context),
      server::UpstreamSettings{derived.connect_timeout, in.config.public_upstreams_only});
  if (!upstream) co_return common::unexpected("upstream client construction failed: " + upstream.error());

  AppState state;
  state.bridge = in.bridge;
  state.upstream = std::move(*upstream);
  state.public_upstreams_only = in.config.public_upstreams_only;
  state.active_tasks = std::make_shared<Counter>(0);
  state.served_count = std::make_shared<Counter>(0);
  state.request_permits = runtime::Semaphore::create(derived.request_permits);
  state.replay = replay::ReplayStore::create();
  state.request_timeout = derived.request_timeout;
  state.time_to_first_byte = derived.time_to_first_byte;
  state.time_to_first_byte_per_million = derived.time_to_first_byte_per_million;
  state.time_to_first_token = derived.time_to_first_token;
  state.pre_first_byte_budget = derived.pre_first_byte_budget;
  state.capture = in.capture;
  // A request body is bounded by the request deadline, counted from its head.
  http::ServerLimits limits;
  limits.body_time = derived.request_timeout;
  auto body_bytes = std::make_shared<http::BodyBytes>();
  state.body_bytes = body_bytes;
  // What the detectors' scans build for themselves counts against the same
  // bound as the requests' bodies.
  state.detectors = server::charged_detectors(
      in.detectors ? *in.detectors : server::DetectorMap(),
      std::make_shared<server::DetectorMemory>(limits.body_bytes_per_process, body_bytes));
  std::shared_ptr<Counter> active_tasks = state.active_tasks;
  auto capture = in.capture;

  net::co_spawn(ex,
                memory::reclaim_when_idle(memory::ReclaimState{state.request_permits,
                                                               derived.request_permits,
                                                               state.served_count,
                                                               state.active_tasks,
                                                               std::shared_ptr<Counter>(body_bytes, &body_bytes->held),
                                                               std::shared_ptr<Counter>(body_bytes, &body_bytes->released),
                                                               std::shared_ptr<runtime::Bell>(body_bytes, &body_bytes->release_due)}),
                net::detached);

  // One release for the run: the answers that wait for their capture's
  // verdict and those that wait for their continuation to be stored.
  std::shared_ptr<runtime::AnswerRelease> release;
  if (capture) {
    if (auto permits = std::dynamic_pointer_cast<capture::route::TapPermits>(capture->body_budget()->permits)) {
      release = permits->open_run();
    }
  }
  if (!release) release = std::make_shared<runtime::AnswerRelease>();
  state.stop_release = release;

  auto router = build_routes(state, in.config.native_usage_enabled);

  auto bound = co_await http::Listener::bind(in.config.host, in.config.port);
  if (!bound) {
    co_return common::unexpected("failed to bind " + in.config.host + ":" +
                                 std::to_string(in.config.port) + ": " + bound.error());
  }
  std::unique_ptr<http::Listener> listener = std::move(*bound);

  if (in.on_listening) {
    Result called = common::Ok{};
    // A Python call: it waits for the interpreter lock off the loop.
    std::function<void()> call = [&] { called = in.on_listening(); };
    co_await runtime::wait_blocking(std::move(call));
    in.on_listening = nullptr;
    if (!called) {
      listener->close();
      co_return common::unexpected("on_listening callback failed: " + called.error());
    }
  }

  Duration grace = derived.graceful_timeout;
  const bridge::Bridge* accounts = in.bridge.get();
  std::optional<settlement::RunAccounts> at_stop;
  auto stop = [signalled, receiver = in.shutdown, accounts, &at_stop]() {
    return stop_and_look(signalled, receiver, accounts, at_stop);
  };
  // The server loop gets the graceful period to see its connections close;
  // after that it is dropped and what is still open goes with the run time.
  co_await (listener->serve(router, stop, limits, body_bytes) ||
            grace_then_release(signalled, in.shutdown, grace, std::move(release)));
  listener->close();
  // An answer whose account began since the stop may still be on its way.
  settlement::RunAccounts seen = at_stop ? *at_stop : settlement::run_accounts(accounts);
  bool late = settlement::deliveries_owed(accounts) != 0;

  auto drain_deadline = Clock::now() + grace;
  while (active_tasks->load() != 0 && Clock::now() < drain_deadline) {
    co_await sleep_for(kDrainPoll);
  }
  // Accounts are never cut short: every delivery under way runs to its end
  // (its retry schedule bounds it) before the run time goes. What the
  // teardown drops after that is delivered by `serve` once it is gone.
  // The answers those late accounts close, and those of accounts begun
  // since the stop or the last look, go out next: their connections get
  // the graceful period once more to write them (a client that does not
  // read cannot hold the stop longer), and the period ends earlier once
  // every connection has closed. Each period looks again, for the answers
  // whose providers ended meanwhile. Once none began, the answers close:
  // one that comes later could no longer reach its client, and is settled
  // as cut.
  for (;;) {
    while (settlement::deliveries_owed(accounts) != 0) {
      late = true;
      co_await sleep_for(kDrainPoll);
    }
    late = late || settlement::run_accounts(accounts).answers != seen.answers;
    if (!late && settlement::close_answers(accounts).answers == seen.answers) break;
    // Late, or an answer's account began just before they closed.
    seen = settlement::run_accounts(accounts);
    late = false;
    co_await (listener->closed() || sleep_for(grace));
  }
  // Capture gets what is left of the same deadline; closing waits on the
  // delivery worker, so it runs on a thread for waits.
  if (capture) {
    bool closed = false;
    std::function<void()> close = [&] { closed = capture->close_until(drain_deadline); };
    co_await runtime::wait_blocking(std::move(close));
    if (!closed) diag::emit_plain("capture delivery exceeded the graceful shutdown deadline");
  }
  co_return common::Ok{};
}

}  // namespace gateway

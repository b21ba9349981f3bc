// The bridge with a fake control plane: permits, ordering, shutdown, and
// each worker releasing its resources once.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/bridge.h"
#include "runtime/wait_state.h"
#include "metrics/metrics.h"
#include "net/net_support.h"

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using testing_support::sleep_ms;
using testing_support::TestRuntime;

// Answers "<method>:<argument>" after `delay`; "refuse" answers a public error.
struct FakePlane {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::string> closed;
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  int delay_ms = 0;

  bridge::WorkerFactory factory() {
    struct W : bridge::Worker {
      FakePlane* plane;
      std::size_t index;
      void run(bridge::JobQueue& jobs) override {
        while (auto job = jobs.next()) {
          int now = ++plane->in_flight;
          int seen = plane->max_in_flight.load();
          while (now > seen && !plane->max_in_flight.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(plane->delay_ms));
          std::string method = job->method();
          std::string arg = job->take_argument();
          {
            std::lock_guard<std::mutex> g(plane->mutex);
            plane->calls.push_back(method + ":" + arg);
          }
          --plane->in_flight;
          if (method == "refuse") {
            job->reply(common::unexpected(errors::PublicError::make(429, "c", "m", "t")));
          } else if (method == "drop") {
            // Destroyed unanswered.
          } else {
            job->reply(method + ":" + arg);
          }
        }
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard<std::mutex> g(plane->mutex);
        plane->closed.push_back(name);
      }
    };
    return [this](std::size_t i) {
      auto w = std::make_unique<W>();
      w->plane = this;
      w->index = i;
      return w;
    };
  }
};

TEST(Bridge, AnswersTextsAndErrorsAndEachWorkerEndsOnce) {
  TestRuntime rt;
  FakePlane plane;
  auto started = bridge::Bridge::start(0, plane.factory());
  ASSERT_TRUE(started);
  auto b = *started;
  auto before = metrics::METRICS.bridge_call.count.load();
  auto ok = rt.run([&] { return b->call("models", "{\"raw_key\":\"k\"}"); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "models:{\"raw_key\":\"k\"}");
  auto refused = rt.run([&] { return b->call("refuse", "{}"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status_code, 429);
  auto dropped = rt.run([&] { return b->call("drop", "{}"); });
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), errors::PublicError::internal_error());
  EXPECT_EQ(metrics::METRICS.bridge_call.count.load(), before + 3);
  EXPECT_EQ(b->permits_available(), 1u);

  b->shutdown();
  EXPECT_EQ(plane.closed, (std::vector<std::string>{"gw-bridge-0"}));
  // After shutdown calls fail at once and record no duration.
  auto late = rt.run([&] { return b->call("models", "{}"); });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), errors::PublicError::internal_error());
  EXPECT_EQ(metrics::METRICS.bridge_call.count.load(), before + 3);
}

TEST(Bridge, PermitsBoundCallsInFlight) {
  for (std::size_t n : {1u, 3u}) {
    TestRuntime rt(4);
    FakePlane plane;
    plane.delay_ms = 30;
    auto b = *bridge::Bridge::start(n, plane.factory());
    rt.run([&]() -> awaitable<void> {
      co_await ((b->call("a", "1") && b->call("a", "2")) && (b->call("a", "3") && b->call("a", "4")));
    });
    EXPECT_EQ(plane.max_in_flight.load(), static_cast<int>(n));
    b->shutdown();
    EXPECT_EQ(plane.closed.size(), n);
  }
}

TEST(Bridge, ACancelledCallerLeavesItsJobRunningWithItsPermit) {
  TestRuntime rt;
  FakePlane plane;
  plane.delay_ms = 100;
  auto b = *bridge::Bridge::start(1, plane.factory());
  int winner = rt.run([&]() -> awaitable<int> {
    auto r = co_await (b->call("slow", "{}") || sleep_ms(10));
    co_return static_cast<int>(r.index());
  });
  EXPECT_EQ(winner, 1);
  // The job still holds the only permit until the worker has answered.
  EXPECT_EQ(b->permits_available(), 0u);
  auto next = rt.run([&] { return b->call("after", "{}"); });
  ASSERT_TRUE(next);
  EXPECT_EQ(plane.calls, (std::vector<std::string>{"slow:{}", "after:{}"}));
  b->shutdown();
}

TEST(Bridge, QueuedJobsStillRunWhenTheBridgeShutsDown) {
  TestRuntime rt(4);
  FakePlane plane;
  plane.delay_ms = 50;
  auto b = *bridge::Bridge::start(2, plane.factory());
  std::thread caller([&] {
    rt.run([&]() -> awaitable<void> { co_await (b->call("a", "1") && b->call("b", "2")); });
  });
  // Both jobs are with the workers before the bridge shuts down.
  for (int i = 0; i < 1000 && plane.in_flight.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  b->shutdown();
  caller.join();
  std::sort(plane.calls.begin(), plane.calls.end());
  EXPECT_EQ(plane.calls, (std::vector<std::string>{"a:1", "b:2"}));
  std::sort(plane.closed.begin(), plane.closed.end());
  EXPECT_EQ(plane.closed, (std::vector<std::string>{"gw-bridge-0", "gw-bridge-1"}));
}

// While the run time is torn down, a bridge thread finishing a call must not
// post to it: held answers reach nobody, and the permit comes back once they
// are released.
TEST(Bridge, HeldRepliesPostNothingToTheCallersContext) {
  FakePlane plane;
  plane.delay_ms = 50;
  auto started = bridge::Bridge::start(1, plane.factory());
  ASSERT_TRUE(started);
  auto b = *started;
  {
    boost::asio::io_context ctx;
    boost::asio::co_spawn(
        ctx, [b]() -> awaitable<void> { co_await b->call("models", "{}"); },
        boost::asio::detached);
    while (plane.in_flight.load() == 0) ctx.poll();
    b->hold_replies();
    while (true) {
      std::lock_guard<std::mutex> g(plane.mutex);
      if (!plane.calls.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ctx.poll(), 0u);
    EXPECT_EQ(b->permits_available(), 0u);
    runtime::detail::WaitQueue::drop_waiters_of(ctx);
  }
  b->release_replies();
  EXPECT_EQ(b->permits_available(), 1u);
  b->shutdown();
}

}  // namespace

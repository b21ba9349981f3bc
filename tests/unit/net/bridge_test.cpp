// The bridge with a fake control plane: permits, ordering, shutdown, and
// each worker releasing its resources once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/bounded_call.h"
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

// A call raced against its deadline: the reply when it comes first, none when
// the deadline does, and a caller that leaves first unwinds as cancelled
// (never as a deadline, though its deadline timer ended too).
TEST(Bridge, ACallBeforeItsDeadline) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    int plane_ms;
    std::chrono::milliseconds deadline;
    bool caller_leaves;  // at 20 ms
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {"answered in time", 0, 5000ms, false, "reply"},
      {"deadline first", 200, 20ms, false, "deadline"},
      {"caller leaves first", 200, 5000ms, true, "cancelled"},
  };
  for (const Case& c : cases) {
    TestRuntime rt;
    FakePlane plane;
    plane.delay_ms = c.plane_ms;
    auto b = *bridge::Bridge::start(1, plane.factory());
    std::string outcome = "unfinished";
    rt.run([&]() -> awaitable<void> {
      auto observed = [&]() -> awaitable<void> {
        try {
          auto got = co_await bridge::call_before(*b, "m", "{}", std::chrono::steady_clock::now() + c.deadline);
          outcome = got ? "reply" : "deadline";
        } catch (const boost::system::system_error& e) {
          outcome = e.code() == boost::asio::error::operation_aborted ? "cancelled" : e.what();
          throw;
        }
      };
      co_await (observed() || sleep_ms(c.caller_leaves ? 20 : 10'000));
    });
    EXPECT_EQ(outcome, c.outcome) << c.name;
    b->shutdown();
  }
}

// The second call waits behind the first for the only permit, and its caller
// gives up first: the call is taken back and never made; the owner of an
// owed one, or of one whose answer it owed an account on, is told, so that
// it can deliver or close it another way. No reply comes for it.
TEST(Bridge, ACallerThatLeavesWhileWaitingForAPermit) {
  enum class Kind { plain, owed, answering };
  for (const Kind kind : {Kind::plain, Kind::owed, Kind::answering}) {
    TestRuntime rt;
    FakePlane plane;
    plane.delay_ms = 60;
    auto b = *bridge::Bridge::start(1, plane.factory());
    std::atomic<int> taken_back{0};
    std::atomic<int> unheard{0};
    int winners = rt.run([&]() -> awaitable<int> {
      auto left = kind == Kind::owed        ? b->call_owed(
                                              "left", "{}", [&](bridge::CallResult) { ++unheard; },
                                              [&] { ++taken_back; })
                  : kind == Kind::answering ? b->call_answering(
                                                  "left", "{}", [&](bridge::CallResult) { ++unheard; },
                                                  [&] { ++taken_back; })
                                            : b->call("left", "{}");
      auto r = co_await (b->call("slow", "{}") && (std::move(left) || sleep_ms(10)));
      co_return static_cast<int>(std::get<1>(r).index());
    });
    EXPECT_EQ(winners, 1);
    auto next = rt.run([&] { return b->call("after", "{}"); });
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, "after:{}");
    b->shutdown();
    EXPECT_EQ(plane.calls, (std::vector<std::string>{"slow:{}", "after:{}"})) << static_cast<int>(kind);
    EXPECT_EQ(taken_back.load(), kind == Kind::plain ? 0 : 1);
    EXPECT_EQ(unheard.load(), 0);
    EXPECT_EQ(b->permits_available(), 1u);
  }
}

// Calls still waiting for a permit when the bridge shuts down, their callers
// still there: a plain call is dropped (its caller gets the internal error),
// an owed one is made, never dropped.
TEST(Bridge, TheShutdownMakesOwedCallsStillWaitingForAPermit) {
  for (const bool owed : {false, true}) {
    TestRuntime rt;
    FakePlane plane;
    plane.delay_ms = 100;
    auto b = *bridge::Bridge::start(1, plane.factory());
    std::optional<bridge::CallResult> waited;
    std::thread caller([&] {
      rt.run([&]() -> awaitable<void> {
        auto waiting = owed ? b->call_owed("waiting", "{}", nullptr, [] {}) : b->call("waiting", "{}");
        auto r = co_await (b->call("slow", "{}") && std::move(waiting));
        waited = std::move(std::get<1>(r));
      });
    });
    // The slow call holds the only permit and the other waits behind it.
    for (int i = 0; i < 1000 && plane.in_flight.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b->shutdown();
    caller.join();
    ASSERT_TRUE(waited.has_value()) << owed;
    if (owed) {
      ASSERT_TRUE(*waited);
      EXPECT_EQ(**waited, "waiting:{}");
      EXPECT_EQ(plane.calls, (std::vector<std::string>{"slow:{}", "waiting:{}"}));
    } else {
      EXPECT_FALSE(*waited);
      EXPECT_EQ(plane.calls, (std::vector<std::string>{"slow:{}"}));
    }
  }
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

// A worker that takes jobs through a gate (the interpreter lock, for the
// Python control plane) and keeps taking them while it holds it.
struct GatedPlane {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  bool occupied = false;
  std::vector<std::vector<std::string>> ran;  // per worker
  std::vector<int> enters, leaves;
  std::vector<bool> inside;
  bool ran_outside = false;

  explicit GatedPlane(std::size_t workers) : ran(workers), enters(workers), leaves(workers), inside(workers) {}

  bridge::WorkerFactory factory() {
    struct Door final : bridge::Gate {
      GatedPlane* plane;
      std::size_t index;
      void enter() override {
        std::unique_lock<std::mutex> g(plane->mutex);
        // One worker inside at a time, as with the interpreter lock.
        plane->opened.wait(g, [this] { return plane->open && !plane->occupied; });
        plane->occupied = true;
        ++plane->enters[index];
        plane->inside[index] = true;
      }
      void leave() override {
        std::lock_guard<std::mutex> g(plane->mutex);
        ++plane->leaves[index];
        plane->inside[index] = false;
        plane->occupied = false;
        plane->opened.notify_all();
      }
    };
    struct W : bridge::Worker {
      Door door;
      void run(bridge::JobQueue& jobs) override {
        GatedPlane* plane = door.plane;
        while (auto job = jobs.next(door)) {
          do {
            {
              std::lock_guard<std::mutex> g(plane->mutex);
              if (!plane->inside[door.index]) plane->ran_outside = true;
              plane->ran[door.index].push_back(job->method());
            }
            job->reply(std::string(job->method()));
          } while ((job = jobs.try_next()));
          door.leave();
        }
        door.leave();
      }
    };
    return [this](std::size_t i) {
      auto w = std::make_unique<W>();
      w->door.plane = this;
      w->door.index = i;
      return w;
    };
  }

  void unlock() {
    {
      std::lock_guard<std::mutex> g(mutex);
      open = true;
    }
    opened.notify_all();
  }
};

TEST(Bridge, TheWorkerThatEntersItsGateFirstTakesTheJobsQueuedMeanwhile) {
  TestRuntime rt(2);
  GatedPlane plane(3);
  auto b = *bridge::Bridge::start(3, plane.factory());
  // Every worker asleep, and the gate shut: each job wakes a worker, which
  // waits at the gate; the first one in runs all three, the others find
  // nothing left and leave.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::thread caller([&] {
    rt.run([&]() -> awaitable<void> {
      auto replies = co_await ((b->call("a", "") && b->call("b", "")) && b->call("c", ""));
      (void)replies;
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  plane.unlock();
  caller.join();
  b->shutdown();
  std::size_t busy = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (plane.ran[i].empty()) continue;
    ++busy;
    std::sort(plane.ran[i].begin(), plane.ran[i].end());
    EXPECT_EQ(plane.ran[i], (std::vector<std::string>{"a", "b", "c"}));
  }
  EXPECT_EQ(busy, 1u);
  EXPECT_FALSE(plane.ran_outside);
  // Each worker left the gate as often as it entered it.
  EXPECT_EQ(plane.enters, plane.leaves);
}

}  // namespace

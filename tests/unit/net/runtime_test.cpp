// The run time (its loops and teardown) and its primitives: semaphore,
// event, bell, one-shot and the body channel, including cancellation and waking
// from foreign threads.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/net_support.h"
#include "runtime/bell.h"
#include "runtime/blocking.h"
#include "runtime/event.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "server/http/body_channel.h"

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using testing_support::sleep_ms;
using testing_support::TestRuntime;

TEST(Semaphore, HandsPermitsFirstComeFirstServedAndAcrossThreads) {
  TestRuntime rt;
  auto sem = runtime::Semaphore::create(1);
  auto first = sem->try_acquire();
  ASSERT_TRUE(first);
  EXPECT_FALSE(sem->try_acquire());
  std::vector<int> order;
  std::mutex m;
  auto waiter = [&](int id) -> awaitable<void> {
    runtime::Permit p = co_await sem->acquire();
    {
      std::lock_guard<std::mutex> g(m);
      order.push_back(id);
    }
    co_await sleep_ms(5);
  };
  // Released from a thread outside the run time while two coroutines wait.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first->release();
  });
  rt.run([&]() -> awaitable<void> {
    co_await (waiter(1) && (sleep_ms(10) && waiter(2)));
  });
  releaser.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(sem->available(), 1u);
}

TEST(Semaphore, CancelledWaiterLeavesNothingBehind) {
  TestRuntime rt;
  auto sem = runtime::Semaphore::create(1);
  auto held = sem->try_acquire();
  auto result = rt.run([&]() -> awaitable<int> {
    auto r = co_await (sem->acquire() || sleep_ms(20));
    co_return static_cast<int>(r.index());
  });
  EXPECT_EQ(result, 1);
  held->release();
  EXPECT_EQ(sem->available(), 1u);
  EXPECT_TRUE(sem->try_acquire());
}

TEST(Event, WakesEveryWaiterAndCompletesAtOnceWhenSet) {
  TestRuntime rt;
  runtime::Event e;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    e.set();
  });
  rt.run([&]() -> awaitable<void> { co_await (e.wait() && e.wait()); });
  setter.join();
  rt.run([&]() -> awaitable<void> { co_await e.wait(); });
  EXPECT_TRUE(e.is_set());
}

// A ring from another thread wakes the waiter; rings while nobody waits
// are kept as one; a cancelled wait takes none.
TEST(Bell, WakesAtTheNextRingAndKeepsOneRungMeanwhile) {
  TestRuntime rt;
  runtime::Bell bell;
  std::thread ringer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    bell.ring();
  });
  EXPECT_TRUE(rt.run([&] { return bell.wait(); }));
  ringer.join();
  // The first wait's ring is spent: a wait now lasts until its timeout.
  auto waits_out = [&](std::chrono::milliseconds limit) {
    return rt.run([&]() -> awaitable<bool> {
      auto r = co_await (bell.wait() || sleep_ms(static_cast<int>(limit.count())));
      co_return r.index() == 1;
    });
  };
  EXPECT_TRUE(waits_out(std::chrono::milliseconds(40)));
  bell.ring();
  bell.ring();
  EXPECT_FALSE(waits_out(std::chrono::milliseconds(2000)));
  EXPECT_TRUE(waits_out(std::chrono::milliseconds(40)));
}

TEST(Oneshot, DeliversTheValueOrNothingWhenTheSenderGoes) {
  TestRuntime rt;
  auto [tx, rx] = runtime::Oneshot<std::string>::make();
  std::thread sender([tx = std::move(tx)]() mutable { tx.send("reply"); });
  EXPECT_EQ(rt.run([&rx]() { return rx.receive(); }), std::optional<std::string>("reply"));
  sender.join();

  auto [tx2, rx2] = runtime::Oneshot<std::string>::make();
  { auto dropped = std::move(tx2); }
  EXPECT_EQ(rt.run([&rx2]() { return rx2.receive(); }), std::nullopt);
}

using server::http::BodyChunk;
using server::http::BodyReceiver;

TEST(BodyChannel, BoundsQueuedChunksAndWaitsForRoomUntilTheDeadline) {
  TestRuntime rt;
  auto [tx, rx] = server::http::make_body_channel(2);
  EXPECT_TRUE(tx.try_send(BodyChunk(std::string("a"))));
  EXPECT_TRUE(tx.try_send(BodyChunk::static_text("b")));
  EXPECT_FALSE(tx.try_send(BodyChunk(std::string("c"))));
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(30); };
  // Full: the send waits and gives up at its deadline.
  EXPECT_FALSE(rt.run([&, d = soon()]() { return tx.send(BodyChunk(std::string("c")), d); }));
  // A deadline already passed fails even with room.
  BodyChunk out;
  EXPECT_EQ(rt.run([&]() { return rx->receive(out); }), BodyReceiver::Status::chunk);
  EXPECT_EQ(out.bytes(), "a");
  EXPECT_FALSE(rt.run([&]() {
    return tx.send(BodyChunk(std::string("late")), std::chrono::steady_clock::now() - std::chrono::seconds(1));
  }));
  // Room made by the receiver lets a waiting send through.
  bool sent = rt.run([&]() -> awaitable<bool> {
    auto both = co_await (tx.send(BodyChunk(std::string("c")), soon() + std::chrono::seconds(5)) &&
                          [&]() -> awaitable<void> {
                            co_await sleep_ms(10);
                            BodyChunk taken;
                            co_await rx->receive(taken);
                          }());
    co_return both;
  });
  EXPECT_TRUE(sent);
  EXPECT_EQ(rt.run([&]() { return rx->receive(out); }), BodyReceiver::Status::chunk);
  EXPECT_EQ(out.bytes(), "c");
}

// A producer may wait for room before it makes its next chunk: room is
// there while a small chunk fits, a chunk past the byte bound leaves none
// until it is taken, and the wait ends at the deadline or when the client
// leaves.
TEST(BodyChannel, RoomIsWaitedForBeforeTheNextChunkIsMade) {
  TestRuntime rt;
  auto [tx, rx] = server::http::make_body_channel(4, 8);
  auto far = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  EXPECT_TRUE(rt.run([&]() { return tx.room(far); }));
  EXPECT_TRUE(tx.try_send(BodyChunk(std::string(20, 'a'))));
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(30); };
  EXPECT_FALSE(rt.run([&, d = soon()]() { return tx.room(d); }));
  bool room = rt.run([&]() -> awaitable<bool> {
    auto both = co_await (tx.room(far) && [&]() -> awaitable<void> {
                            co_await sleep_ms(10);
                            BodyChunk taken;
                            co_await rx->receive(taken);
                          }());
    co_return both;
  });
  EXPECT_TRUE(room);
  EXPECT_TRUE(tx.try_send(BodyChunk(std::string(20, 'b'))));
  rx->close();
  EXPECT_TRUE(rt.run([&]() { return tx.room(far); }));
}

TEST(BodyChannel, TryReceiveTakesOnlyWhatIsQueuedAndMakesRoom) {
  TestRuntime rt;
  auto [tx, rx] = server::http::make_body_channel(2);
  BodyChunk out;
  EXPECT_FALSE(rx->try_receive(out));
  EXPECT_TRUE(tx.try_send(BodyChunk(std::string("a"))));
  EXPECT_TRUE(tx.try_send(BodyChunk::static_text("b")));
  EXPECT_FALSE(tx.try_send(BodyChunk(std::string("c"))));
  ASSERT_TRUE(rx->try_receive(out));
  EXPECT_EQ(out.bytes(), "a");
  // The slot it freed takes the next chunk; order is kept.
  EXPECT_TRUE(tx.try_send(BodyChunk(std::string("c"))));
  ASSERT_TRUE(rx->try_receive(out));
  EXPECT_EQ(out.bytes(), "b");
  ASSERT_TRUE(rx->try_receive(out));
  EXPECT_EQ(out.bytes(), "c");
  EXPECT_FALSE(rx->try_receive(out));
  // An aborted body yields nothing more, even with chunks queued.
  EXPECT_TRUE(tx.try_send(BodyChunk(std::string("d"))));
  tx.abort();
  EXPECT_FALSE(rx->try_receive(out));
  EXPECT_EQ(rt.run([&]() { return rx->receive(out); }), BodyReceiver::Status::aborted);
}

TEST(BodyChannel, EndsWhenSendersGoAndClosesForProducersWhenTheClientGoes) {
  TestRuntime rt;
  {
    auto [tx, rx] = server::http::make_body_channel();
    {
      auto second = tx;
      EXPECT_TRUE(second.try_send(BodyChunk(std::string("x"))));
    }
    { auto gone = std::move(tx); }
    BodyChunk out;
    EXPECT_EQ(rt.run([&]() { return rx->receive(out); }), BodyReceiver::Status::chunk);
    EXPECT_EQ(rt.run([&]() { return rx->receive(out); }), BodyReceiver::Status::end);
  }
  {
    auto [tx, rx] = server::http::make_body_channel(1);
    EXPECT_TRUE(tx.try_send(BodyChunk(std::string("x"))));
    std::thread client([rx = rx] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      rx->close();
    });
    auto far = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A send waiting for room and a watcher both see the client leave.
    auto r = rt.run([&]() -> awaitable<bool> {
      auto both = co_await (tx.send(BodyChunk(std::string("y")), far) && tx.closed());
      co_return both;
    });
    client.join();
    EXPECT_FALSE(r);
    EXPECT_TRUE(tx.is_closed());
  }
  {
    auto [tx, rx] = server::http::make_body_channel();
    tx.abort();
    BodyChunk out;
    EXPECT_EQ(rt.run([&]() { return rx->receive(out); }), BodyReceiver::Status::aborted);
  }
}

TEST(Runtime, TeardownDropsCoroutinesWaitingOnItsPrimitives) {
  auto sem = runtime::Semaphore::create(0);
  auto alive = std::make_shared<int>(0);
  {
    TestRuntime rt;
    boost::asio::co_spawn(
        rt.context(),
        [sem, alive]() -> awaitable<void> {
          auto keep = alive;
          co_await sem->acquire();
        },
        boost::asio::detached);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rt.shutdown();
  }
  // The suspended coroutine was destroyed with the run time.
  EXPECT_EQ(alive.use_count(), 1);
  EXPECT_EQ(sem->available(), 0u);
}

// A run time built by a thread pinned to one processor.
std::unique_ptr<runtime::Runtime> runtime_on_one_processor() {
  std::unique_ptr<runtime::Runtime> rt;
  std::thread pinned([&] {
    cpu_set_t all;
    if (::sched_getaffinity(0, sizeof all, &all) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &all)) {
        CPU_SET(i, &one);
        break;
      }
    }
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
    rt = std::move(*runtime::Runtime::build());
  });
  pinned.join();
  return rt;
}

template <class T>
T run_on(runtime::Runtime& rt, awaitable<T> task) {
  auto done = boost::asio::co_spawn(rt.context(), std::move(task), boost::asio::use_future);
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("stuck");
  return done.get();
}

// Waits until `flag` is set, for at most five seconds; whether it was.
bool await_flag(const std::atomic<bool>& flag) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!flag.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return flag.load();
}

// The loop count follows the affinity mask, not the machine: a process
// pinned to one processor gets one loop.
TEST(Runtime, OneLoopPerAllowedProcessorEachOnItsOwnThread) {
  auto pinned = runtime_on_one_processor();
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->size(), 1u);
  pinned.reset();

  auto rt = std::move(*runtime::Runtime::build(3));
  ASSERT_EQ(rt->size(), 3u);
  EXPECT_EQ(runtime::current_loop(), nullptr);
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < rt->size(); ++i) {
    runtime::Loop& loop = rt->loop(i);
    EXPECT_EQ(runtime::loop_of(loop.context()), &loop);
    std::promise<std::pair<runtime::Loop*, std::thread::id>> seen;
    loop.post([&] { seen.set_value({runtime::current_loop(), std::this_thread::get_id()}); });
    auto [current, thread] = seen.get_future().get();
    EXPECT_EQ(current, &loop);
    threads.insert(thread);
  }
  EXPECT_EQ(threads.size(), 3u);
  boost::asio::io_context bare;
  EXPECT_EQ(runtime::loop_of(bare), nullptr);
}

// A task on one loop may hold what wakes a coroutine on another: tearing
// the loops down destroys both without posting to a context that is gone.
TEST(Runtime, TeardownAcrossLoopsDropsEveryTask) {
  auto alive = std::make_shared<int>(0);
  {
    TestRuntime rt(2);
    auto [tx, rx] = runtime::Oneshot<int>::make();
    auto sender = std::make_shared<runtime::Oneshot<int>::Sender>(std::move(tx));
    auto receiver = std::make_shared<runtime::Oneshot<int>::Receiver>(std::move(rx));
    boost::asio::co_spawn(
        rt.loop(0).context(),
        [receiver, alive]() -> awaitable<void> {
          auto keep = alive;
          co_await receiver->receive();
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        rt.loop(1).context(),
        [sender = std::move(sender), alive]() -> awaitable<void> {
          auto keep = alive;
          co_await sleep_ms(60000);
        },
        boost::asio::detached);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rt.shutdown();
  }
  EXPECT_EQ(alive.use_count(), 1);
}

// Notes when its context's services go (they go in reverse order of their
// making, this one first).
struct ServicesProbe : boost::asio::execution_context::service {
  using key_type = ServicesProbe;
  static inline boost::asio::execution_context::id id;
  explicit ServicesProbe(boost::asio::execution_context& ctx, std::shared_ptr<std::atomic<bool>> gone)
      : boost::asio::execution_context::service(ctx), gone_(std::move(gone)) {}
  ~ServicesProbe() override { gone_->store(true); }
  void shutdown() override {}
  std::shared_ptr<std::atomic<bool>> gone_;
};

// Runs `on_drop` when destroyed.
struct OnDrop {
  std::function<void()> on_drop;
  ~OnDrop() {
    if (on_drop) on_drop();
  }
};

// A task dropped at teardown may post to a loop whose tasks were dropped
// already (an engine let go posts its own deletion): what it posted is
// dropped while every context's services still exist.
TEST(Runtime, WhatTheTeardownPostsIsDroppedBeforeAnyContextGoes) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto dropped_after_services = std::make_shared<std::atomic<bool>>(false);
  {
    TestRuntime rt(2);
    boost::asio::make_service<ServicesProbe>(rt.loop(0).context(), gone);
    auto& first = rt.loop(0).context();
    auto posts = std::make_shared<OnDrop>();
    posts->on_drop = [&first, gone, dropped_after_services] {
      auto late = std::make_shared<OnDrop>();
      late->on_drop = [gone, dropped_after_services] { dropped_after_services->store(gone->load()); };
      boost::asio::post(first, [late] {});
    };
    boost::asio::co_spawn(
        rt.loop(1).context(),
        [posts]() -> awaitable<void> {
          auto keep = posts;
          co_await sleep_ms(60000);
        },
        boost::asio::detached);
    posts.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rt.shutdown();
  }
  EXPECT_TRUE(gone->load());
  EXPECT_FALSE(dropped_after_services->load());
}

// Losing a race is the usual end of an event wait: cancellation ends it
// with false, not with an exception.
TEST(Event, ACancelledWaitEndsWithFalse) {
  TestRuntime rt;
  runtime::Event e;
  boost::asio::cancellation_signal cancel;
  auto result = boost::asio::co_spawn(
      rt.context(), e.wait(),
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  boost::asio::post(rt.context(), [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_FALSE(result.get());
  e.set();
  EXPECT_TRUE(rt.run([&] { return e.wait(); }));
}

// A blocking job runs on a pool thread, never on the loop that awaits it,
// at a lower priority than the loop, and the caller resumes on its own loop
// afterwards.
TEST(RunBlocking, RunsTheJobOffTheLoopAndResumesOnIt) {
  TestRuntime rt(1);
  struct Seen {
    runtime::Loop* before = nullptr;
    std::thread::id loop_thread;
    std::thread::id job_thread;
    runtime::Loop* job_loop = nullptr;
    runtime::Loop* after = nullptr;
    std::thread::id after_thread;
    int loop_niceness = 0;
    int job_niceness = 0;
  };
  Seen seen = rt.run([&]() -> awaitable<Seen> {
    Seen s;
    s.before = runtime::current_loop();
    s.loop_thread = std::this_thread::get_id();
    s.loop_niceness = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    std::function<void()> job = [&s] {
      s.job_thread = std::this_thread::get_id();
      s.job_loop = runtime::current_loop();
      s.job_niceness = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    };
    co_await runtime::run_blocking(std::move(job));
    s.after = runtime::current_loop();
    s.after_thread = std::this_thread::get_id();
    co_return s;
  });
  ASSERT_NE(seen.before, nullptr);
  EXPECT_NE(seen.job_thread, std::thread::id());
  EXPECT_NE(seen.job_thread, seen.loop_thread);
  EXPECT_EQ(seen.job_loop, nullptr);
  EXPECT_EQ(seen.after, seen.before);
  EXPECT_EQ(seen.after_thread, seen.loop_thread);
  // Jobs yield the processor to the loops, however nice the test was
  // started (at the ceiling, 19, there is no lower priority to take).
  if (seen.loop_niceness < 19) EXPECT_GT(seen.job_niceness, seen.loop_niceness);
  else EXPECT_EQ(seen.job_niceness, 19);
}

// While a job runs, its loop serves other tasks: the job waits for a task
// on the same (only) loop, which could never run if the job held the loop.
TEST(RunBlocking, TheLoopKeepsServingWhileAJobRuns) {
  TestRuntime rt(1);
  std::atomic<int> ticks{0};
  std::atomic<bool> job_saw_ticks{false};
  std::atomic<bool> job_done{false};
  int ticks_during_job = rt.run([&]() -> awaitable<int> {
    std::function<void()> job = [&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (ticks.load() < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      job_saw_ticks = ticks.load() >= 3;
      job_done = true;
    };
    auto ticker = [&]() -> awaitable<int> {
      int seen = 0;
      for (int i = 0; i < 3; ++i) {
        co_await sleep_ms(2);
        ++ticks;
        if (!job_done.load()) ++seen;
      }
      co_return seen;
    };
    auto both = co_await (runtime::run_blocking(std::move(job)) && ticker());
    co_return both;
  });
  EXPECT_TRUE(job_saw_ticks.load());
  EXPECT_EQ(ticks_during_job, 3);
}

// A job that throws still lets its caller go on; what it captured is
// destroyed before the caller resumes.
TEST(RunBlocking, AThrowingJobResumesTheCallerAndDropsItsCaptures) {
  TestRuntime rt(1);
  auto captured = std::make_shared<int>(0);
  long uses_after = rt.run([&]() -> awaitable<long> {
    std::function<void()> job = [keep = captured] { throw std::runtime_error("job failed"); };
    co_await runtime::run_blocking(std::move(job));
    co_return captured.use_count();
  });
  EXPECT_EQ(uses_after, 1);
}

// A run time torn down while a job runs: the job ends on the pool and the
// coroutine that awaited it is destroyed, never resumed on a stopped loop.
TEST(RunBlocking, TeardownWhileAJobRunsDropsTheWaitingCoroutine) {
  auto alive = std::make_shared<int>(0);
  std::atomic<bool> resumed{false};
  std::atomic<bool> started{false};
  {
    TestRuntime rt(1);
    boost::asio::co_spawn(
        rt.context(),
        [alive, &resumed, &started]() -> awaitable<void> {
          auto keep = alive;
          std::function<void()> job = [&started] {
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          };
          co_await runtime::run_blocking(std::move(job));
          resumed = true;
        },
        boost::asio::detached);
    for (int i = 0; i < 1000 && !started.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(started.load());
    rt.shutdown();
  }
  EXPECT_FALSE(resumed.load());
  EXPECT_EQ(alive.use_count(), 1);
}

// Jobs get one thread per allowed processor: on one processor a second job
// starts only when the first has ended. Waits have threads of their own: a
// lookup answers while every job thread is busy, here with a job that
// waits for the lookup itself.
TEST(RunBlocking, JobsGetOneThreadPerProcessorAndWaitsTheirOwn) {
  auto rt = runtime_on_one_processor();
  ASSERT_TRUE(rt);
  ASSERT_EQ(rt->size(), 1u);

  std::atomic<bool> first_ended{false};
  std::atomic<bool> second_saw_first_ended{false};
  std::atomic<bool> first_running{false};
  run_on(*rt, [&]() -> awaitable<void> {
    std::function<void()> first = [&] {
      first_running = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      first_ended = true;
    };
    std::function<void()> second = [&] { second_saw_first_ended = first_ended.load(); };
    auto later = [&]() -> awaitable<void> {
      // Queued once the first job runs.
      while (!first_running.load()) co_await sleep_ms(1);
      co_await runtime::run_blocking(std::move(second));
    };
    co_await (runtime::run_blocking(std::move(first)) && later());
  }());
  EXPECT_TRUE(second_saw_first_ended.load());

  // Both ways to reach the pool for waits: posting to its executor (the
  // upstream client's lookups) and awaiting `wait_blocking`.
  std::atomic<bool> posted_ran{false};
  std::atomic<bool> awaited_ran{false};
  std::atomic<bool> job_saw_both{false};
  std::thread::id job_thread;
  std::thread::id wait_thread;
  run_on(*rt, [&]() -> awaitable<void> {
    std::function<void()> job = [&] {
      job_thread = std::this_thread::get_id();
      job_saw_both = await_flag(posted_ran) && await_flag(awaited_ran);
    };
    std::function<void()> wait = [&] {
      wait_thread = std::this_thread::get_id();
      awaited_ran = true;
    };
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::any_io_executor lookups =
        runtime::blocking_executor(boost::asio::query(ex, boost::asio::execution::context));
    auto waits = [&]() -> awaitable<void> {
      co_await sleep_ms(5);
      boost::asio::post(lookups, [&] { posted_ran = true; });
      co_await runtime::wait_blocking(std::move(wait));
    };
    co_await (runtime::run_blocking(std::move(job)) && waits());
  }());
  EXPECT_TRUE(job_saw_both.load());
  EXPECT_NE(job_thread, wait_thread);
}

// Long jobs have threads of their own, below the other jobs' priority: on
// one processor a long job that holds its thread until a short job has run
// does not keep that short job waiting, however many long jobs are queued.
TEST(RunBlocking, LongJobsLeaveTheJobThreadsToOthers) {
  auto rt = runtime_on_one_processor();
  ASSERT_TRUE(rt);
  std::atomic<bool> short_ran{false};
  std::atomic<bool> long_saw_short{false};
  std::atomic<bool> long_running{false};
  std::atomic<bool> queued_long_ran{false};
  int long_niceness = 0;
  int short_niceness = 0;
  run_on(*rt, [&]() -> awaitable<void> {
    std::function<void()> long_job = [&] {
      long_running = true;
      long_niceness = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
      long_saw_short = await_flag(short_ran);
    };
    std::function<void()> queued_long = [&] { queued_long_ran = true; };
    std::function<void()> short_job = [&] {
      short_niceness = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
      short_ran = true;
    };
    auto others = [&]() -> awaitable<void> {
      while (!long_running.load()) co_await sleep_ms(1);
      co_await (runtime::run_long_job(std::move(queued_long)) && runtime::run_blocking(std::move(short_job)));
    };
    co_await (runtime::run_long_job(std::move(long_job)) && others());
  }());
  EXPECT_TRUE(long_saw_short.load());
  EXPECT_TRUE(queued_long_ran.load());
  // However nice the test was started: at the ceiling, 19, there is no
  // lower priority to take.
  if (short_niceness < 19) EXPECT_GT(long_niceness, short_niceness);
  else EXPECT_EQ(long_niceness, 19);
}

int own_niceness() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

// Long enough a subject to wait for the shares of any scan.
constexpr std::size_t kLongSubject = runtime::kShortScanBytes + 1;

// A guardrail scan runs off the loop at the loop's own priority, so that a
// busy machine does not starve it past its check's timeout, and so does one
// that leaves its share (a scan past its estimate): that lets the scan
// queued behind it start while it still runs, on a thread of its own; on
// one processor, four may leave at once, and a fifth keeps its share, so
// the next waits for it.
TEST(RunScan, AScanThatLeavesLetsTheQueuedOneRunUpToABoundAllAtTheLoopsPriority) {
  auto rt = runtime_on_one_processor();
  ASSERT_TRUE(rt);
  constexpr int kLeaving = 5;
  std::atomic<int> started{0};
  std::atomic<bool> queued_ran{false};
  std::atomic<bool> release{false};
  std::atomic<bool> queued_ran_before_release{false};
  std::set<std::thread::id> threads;
  std::vector<std::pair<int, int>> niceness;  // before and after leaving
  std::mutex seen_mutex;
  int loop_niceness = 0;
  int queued_niceness = 0;
  std::thread::id loop_thread;
  run_on(*rt, [&]() -> awaitable<void> {
    loop_niceness = own_niceness();
    loop_thread = std::this_thread::get_id();
    auto leaving = [&](int index) -> awaitable<void> {
      // Each is queued once the one before it runs.
      while (started.load() < index) co_await sleep_ms(1);
      std::function<void(const std::function<void()>&)> job = [&](const std::function<void()>& leave) {
        const int before = own_niceness();
        ++started;
        leave();
        leave();  // once is what counts
        {
          std::lock_guard<std::mutex> lock(seen_mutex);
          threads.insert(std::this_thread::get_id());
          niceness.emplace_back(before, own_niceness());
        }
        await_flag(release);
      };
      co_await runtime::run_scan(kLongSubject, std::move(job));
    };
    auto queued = [&]() -> awaitable<void> {
      while (started.load() < kLeaving) co_await sleep_ms(1);
      std::function<void(const std::function<void()>&)> job = [&](const std::function<void()>&) {
        queued_niceness = own_niceness();
        queued_ran = true;
      };
      auto run = [&]() -> awaitable<void> { co_await runtime::run_scan(kLongSubject, std::move(job)); };
      auto look = [&]() -> awaitable<void> {
        co_await sleep_ms(100);
        queued_ran_before_release = queued_ran.load();
        release = true;
      };
      co_await (run() && look());
    };
    co_await (leaving(0) && leaving(1) && leaving(2) && leaving(3) && leaving(4) && queued());
  }());
  // Four left and the queued jobs started behind them; the fifth kept its
  // share, so the last waited for it.
  EXPECT_EQ(started.load(), kLeaving);
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kLeaving));
  EXPECT_EQ(threads.count(loop_thread), 0u);
  EXPECT_FALSE(queued_ran_before_release.load());
  EXPECT_TRUE(queued_ran.load());
  // Each ran at the loop's priority before and after it left.
  ASSERT_EQ(niceness.size(), static_cast<std::size_t>(kLeaving));
  for (const auto& [before, after] : niceness) {
    EXPECT_EQ(before, loop_niceness);
    EXPECT_EQ(after, loop_niceness);
  }
  EXPECT_EQ(queued_niceness, loop_niceness);
}

// A short subject's scan has shares of its own: while a long scan holds
// the one share of a processor and another long one waits for it, a short
// scan runs at once; the long one still waits its turn, and a second short
// one waits for the first's share.
TEST(RunScan, AShortSubjectsScanNeverQueuesBehindLongOnes) {
  auto rt = runtime_on_one_processor();
  ASSERT_TRUE(rt);
  std::atomic<bool> long_running{false}, release{false}, short_running{false}, release_short{false};
  std::atomic<bool> queued_long_ran{false}, second_short_ran{false};
  bool short_ran_beside_long = false, queued_long_waited = false, second_short_waited = false;
  run_on(*rt, [&]() -> awaitable<void> {
    using Job = std::function<void(const std::function<void()>&)>;
    auto scan = [](std::size_t bytes, Job job) -> awaitable<void> { co_await runtime::run_scan(bytes, std::move(job)); };
    auto holding = scan(kLongSubject, [&](const std::function<void()>&) {
      long_running = true;
      await_flag(release);
    });
    auto others = [&]() -> awaitable<void> {
      while (!long_running.load()) co_await sleep_ms(1);
      auto queued_long = scan(kLongSubject, [&](const std::function<void()>&) { queued_long_ran = true; });
      auto short_one = scan(runtime::kShortScanBytes, [&](const std::function<void()>&) {
        short_running = true;
        short_ran_beside_long = long_running.load() && !release.load();
        await_flag(release_short);
      });
      auto second_short = [&]() -> awaitable<void> {
        while (!short_running.load()) co_await sleep_ms(1);
        co_await scan(10, [&](const std::function<void()>&) { second_short_ran = true; });
      };
      auto look = [&]() -> awaitable<void> {
        while (!short_running.load()) co_await sleep_ms(1);
        co_await sleep_ms(100);
        queued_long_waited = !queued_long_ran.load();
        second_short_waited = !second_short_ran.load();
        release_short = true;
        release = true;
      };
      co_await (std::move(queued_long) && std::move(short_one) && second_short() && look());
    };
    co_await (std::move(holding) && others());
  }());
  EXPECT_TRUE(short_ran_beside_long);
  EXPECT_TRUE(queued_long_waited);
  EXPECT_TRUE(second_short_waited);
  EXPECT_TRUE(queued_long_ran.load());
  EXPECT_TRUE(second_short_ran.load());
}

// A short subject's scan that leaves with every kept thread busy hands its
// share on all the same and waits for one of them without it: the short
// scan queued behind it runs at once (crafted answers of a few kilobytes
// held the short scans' shares for their whole allowance), and the waiting
// one goes on once a kept thread is free.
TEST(RunScan, AShortScanLeavingWithNoKeptThreadFreeHandsItsShareOnAndWaits) {
  auto rt = runtime_on_one_processor();
  ASSERT_TRUE(rt);
  constexpr int kKept = 4;  // on one processor
  std::atomic<int> started{0};
  std::atomic<bool> release{false}, queued_ran{false}, waiting_went_on{false};
  bool queued_ran_before_release = false, waiting_went_on_before_release = false;
  run_on(*rt, [&]() -> awaitable<void> {
    using Job = std::function<void(const std::function<void()>&)>;
    auto leaving = [&](int index) -> awaitable<void> {
      while (started.load() < index) co_await sleep_ms(1);
      Job job = [&, index](const std::function<void()>& leave) {
        ++started;
        leave();
        if (index == kKept) {
          waiting_went_on = true;
          return;
        }
        await_flag(release);
      };
      co_await runtime::run_scan(runtime::kShortScanBytes, std::move(job));
    };
    auto queued = [&]() -> awaitable<void> {
      while (started.load() < kKept + 1) co_await sleep_ms(1);
      Job job = [&](const std::function<void()>&) { queued_ran = true; };
      auto run = [&]() -> awaitable<void> { co_await runtime::run_scan(10, std::move(job)); };
      auto look = [&]() -> awaitable<void> {
        co_await sleep_ms(100);
        queued_ran_before_release = queued_ran.load();
        waiting_went_on_before_release = waiting_went_on.load();
        release = true;
      };
      co_await (run() && look());
    };
    co_await (leaving(0) && leaving(1) && leaving(2) && leaving(3) && leaving(4) && queued());
  }());
  EXPECT_TRUE(queued_ran_before_release);
  EXPECT_FALSE(waiting_went_on_before_release);
  EXPECT_TRUE(waiting_went_on.load());
}

}  // namespace

// The run time (its loops and teardown) and its primitives: semaphore,
// event, one-shot and the body channel, including cancellation and waking
// from foreign threads.

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <future>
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

// The loop count follows the affinity mask, not the machine: a process
// pinned to one processor gets one loop.
TEST(Runtime, OneLoopPerAllowedProcessorEachOnItsOwnThread) {
  std::size_t pinned_size = 0;
  std::thread pinned([&] {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &all)) {
        CPU_SET(i, &one);
        break;
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    pinned_size = (*runtime::Runtime::build())->size();
  });
  pinned.join();
  EXPECT_EQ(pinned_size, 1u);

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

}  // namespace

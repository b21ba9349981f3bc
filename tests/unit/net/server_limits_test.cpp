// The bounds of one request body: what it charges against its connection and
// the process, and how long its next read may wait.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jsonio/budget.h"
#include "respond/request_budget.h"
#include "server/http/limits.h"

namespace {

using namespace std::chrono_literals;
using server::http::BodyBounds;
using server::http::BodyError;
using server::http::ServerLimits;

ServerLimits small_limits() {
  ServerLimits l;
  l.body_bytes_per_connection = 100;
  l.body_bytes_per_process = 150;
  return l;
}

// Charges count up to each limit exactly, one byte more is refused with
// nothing charged, and the room comes back on release (or destruction).
TEST(BodyBounds, ChargesStopAtEachLimitAndComeBackOnRelease) {
  ServerLimits limits = small_limits();
  auto process = std::make_shared<server::http::BodyBytes>();
  std::uint64_t first_connection = 0;
  std::uint64_t second_connection = 0;
  auto now = std::chrono::steady_clock::now();
  BodyBounds a(limits, first_connection, process, now);
  EXPECT_EQ(a.charge(60), std::nullopt);
  EXPECT_EQ(a.charge(40), std::nullopt);  // covered already
  EXPECT_EQ(a.charge(100), std::nullopt);
  EXPECT_EQ(first_connection, 100u);
  {
    BodyBounds same_connection(limits, first_connection, process, now);
    EXPECT_EQ(same_connection.charge(1), BodyError::busy);
  }
  BodyBounds b(limits, second_connection, process, now);
  EXPECT_EQ(b.charge(51), BodyError::busy);
  EXPECT_EQ(b.charge(50), std::nullopt);
  EXPECT_EQ(process->held.load(), 150u);
  {
    BodyBounds c(limits, second_connection, process, now);
    EXPECT_EQ(c.charge(1), BodyError::busy);
  }
  EXPECT_EQ(process->released.load(), 0u);
  a.release();
  EXPECT_EQ(first_connection, 0u);
  EXPECT_EQ(process->held.load(), 50u);
  // What is given back is counted, for a watcher of freed memory.
  EXPECT_EQ(process->released.load(), 100u);
  EXPECT_EQ(b.charge(100), std::nullopt);
  {
    BodyBounds d(limits, first_connection, process, now);
    EXPECT_EQ(d.charge(50), std::nullopt);
    EXPECT_EQ(process->held.load(), 150u);
  }
  EXPECT_EQ(process->held.load(), 100u);
  EXPECT_EQ(process->released.load(), 150u);
  EXPECT_EQ(first_connection, 0u);
}

// What a handler holds replaces the body's charge, up to the same limits
// and down again (each byte given back counted as released).
TEST(BodyBounds, HoldingMovesTheChargeBothWays) {
  ServerLimits limits = small_limits();
  auto process = std::make_shared<server::http::BodyBytes>();
  std::uint64_t connection = 0;
  BodyBounds a(limits, connection, process, std::chrono::steady_clock::now());
  EXPECT_EQ(a.charge(30), std::nullopt);
  EXPECT_EQ(a.hold(90), std::nullopt);
  EXPECT_EQ(a.hold(101), BodyError::busy);
  EXPECT_EQ(connection, 90u);
  EXPECT_EQ(a.hold(20), std::nullopt);
  EXPECT_EQ(connection, 20u);
  EXPECT_EQ(process->held.load(), 20u);
  EXPECT_EQ(process->released.load(), 70u);
  EXPECT_EQ(a.charge(20), std::nullopt);  // reads covered by the hold charge nothing more
  EXPECT_EQ(process->held.load(), 20u);
  a.release();
  EXPECT_EQ(process->held.load(), 0u);
  EXPECT_EQ(process->released.load(), 90u);
}

// Framing bytes count beside the bodies on the connection, past its bound
// (they are held already), never in the process's count, and leave once
// the head or the chunk line is whole, or the connection ends; what they
// hold meanwhile leaves less room for the connection's bodies.
TEST(FramingBytes, CountOnTheConnectionBesideItsBodiesAndLeaveWhenDone) {
  ServerLimits limits = small_limits();
  auto process = std::make_shared<server::http::BodyBytes>();
  std::uint64_t connection = 0;
  {
    server::http::FramingBytes framing(connection);
    framing.hold(120);
    EXPECT_EQ(connection, 120u);
    EXPECT_EQ(process->held.load(), 0u);
    BodyBounds body(limits, connection, process, std::chrono::steady_clock::now());
    EXPECT_EQ(body.charge(1), BodyError::busy);
    framing.hold(40);
    EXPECT_EQ(body.charge(61), BodyError::busy);
    EXPECT_EQ(body.charge(60), std::nullopt);
    EXPECT_EQ(connection, 100u);
    framing.hold(0);
    EXPECT_EQ(connection, 60u);
    framing.hold(7);
  }
  EXPECT_EQ(connection, 0u);
  EXPECT_EQ(process->held.load(), 0u);
}

// The request's account counts against the process's bound only, never
// the connection's; a refused charge leaves both as they were. It outlives
// the body's bounds while anyone holds it: releasing the body gives back
// the body's own bytes, and the account's charges go when its last holder
// lets go, once.
TEST(RequestAccount, OutlivesTheBodyUntilItsLastHolderLetsGo) {
  ServerLimits limits = small_limits();
  auto process = std::make_shared<server::http::BodyBytes>();
  std::uint64_t connection = 0;
  std::shared_ptr<server::http::RequestAccount> kept;
  {
    BodyBounds a(limits, connection, process, std::chrono::steady_clock::now());
    EXPECT_EQ(a.charge(60), std::nullopt);
    EXPECT_TRUE(a.account()->charge(limits.body_bytes_per_process - 60));  // past the connection's, to the process's
    EXPECT_EQ(connection, 60u);
    EXPECT_EQ(process->held.load(), limits.body_bytes_per_process);
    EXPECT_FALSE(a.account()->charge(1));
    EXPECT_EQ(process->held.load(), limits.body_bytes_per_process);
    a.account()->refund(limits.body_bytes_per_process - 70);
    EXPECT_EQ(process->held.load(), 70u);
    kept = a.account();
    a.release();
    EXPECT_EQ(connection, 0u);
    EXPECT_EQ(process->held.load(), 10u);
  }
  // The bounds are gone (the handler returned); a stream's task still holds
  // the account and what it charged.
  EXPECT_EQ(process->held.load(), 10u);
  EXPECT_TRUE(kept->charge(5));
  EXPECT_EQ(process->held.load(), 15u);
  kept.reset();
  EXPECT_EQ(process->held.load(), 0u);
  EXPECT_EQ(process->released.load(), limits.body_bytes_per_process + 5u);
}

// A reservation counts at once and is refused whole when the process cannot
// take it; charges are drawn from it first, so that work let in is not
// refused part-way for room others took meanwhile; once it ends only what
// is held counts.
TEST(RequestAccount, ChargesAreDrawnFromTheReservationFirst) {
  ServerLimits limits = small_limits();
  auto process = std::make_shared<server::http::BodyBytes>();
  auto first = std::make_shared<server::http::RequestAccount>(limits.body_bytes_per_process, process);
  auto second = std::make_shared<server::http::RequestAccount>(limits.body_bytes_per_process, process);
  EXPECT_TRUE(first->reserve(100));
  EXPECT_EQ(process->held.load(), 100u);
  EXPECT_FALSE(second->reserve(51));  // refused before any work, nothing counted
  EXPECT_EQ(process->held.load(), 100u);
  EXPECT_TRUE(second->charge(50));
  EXPECT_FALSE(second->charge(1));  // the process is full...
  EXPECT_TRUE(first->charge(100));  // ...but the reserved work goes on
  EXPECT_EQ(process->held.load(), 150u);
  EXPECT_TRUE(first->charge(0));
  EXPECT_FALSE(first->charge(1));  // past its reservation it competes as any charge
  first->refund(60);
  EXPECT_EQ(process->held.load(), 150u);  // still within the reservation
  first->end_reservation();
  EXPECT_EQ(process->held.load(), 90u);
  EXPECT_EQ(first->counted(), 40u);
  // A smaller reservation gives back the difference; none is kept past the
  // account.
  EXPECT_TRUE(second->reserve(80));
  EXPECT_EQ(process->held.load(), 120u);
  EXPECT_TRUE(second->reserve(60));
  EXPECT_EQ(process->held.load(), 100u);
  first.reset();
  second.reset();
  EXPECT_EQ(process->held.load(), 0u);
}

// A whole answer waiting for its reader is counted in place of the
// reservation, past the bound if need be (it exists already), so that what
// comes next is refused until it is written.
TEST(RequestAccount, AnUnreadAnswerHoldsItsRoomUntilWritten) {
  ServerLimits limits = small_limits();
  auto process = std::make_shared<server::http::BodyBytes>();
  auto answered = std::make_shared<server::http::RequestAccount>(limits.body_bytes_per_process, process);
  EXPECT_TRUE(answered->reserve(40));
  EXPECT_TRUE(answered->charge(10));
  answered->hold_answer(200);
  EXPECT_EQ(process->held.load(), 210u);
  std::uint64_t connection = 0;
  BodyBounds next(limits, connection, process, std::chrono::steady_clock::now());
  EXPECT_EQ(next.charge(1), BodyError::busy);
  EXPECT_FALSE(next.account()->reserve(1));
  EXPECT_FALSE(next.account()->charge(1));
  answered->refund(10);
  answered.reset();  // written
  EXPECT_EQ(process->held.load(), 0u);
  EXPECT_EQ(next.charge(1), std::nullopt);
}

// A request's budget sums every claim on it into its account: a claim past
// the process's bound is refused with nothing charged, a claim that ends
// gives its bytes back, a kept one stays until the budget goes (which
// also ends its reservation); without an account nothing is bounded.
TEST(RequestAccount, RequestBudgetSumsItsClaimsIntoTheAccount) {
  ServerLimits limits = small_limits();
  auto process = std::make_shared<server::http::BodyBytes>();
  auto account = std::make_shared<server::http::RequestAccount>(limits.body_bytes_per_process, process);
  {
    respond::RequestBudget budget(account);
    jsonio::Claim kept(&budget);
    EXPECT_TRUE(kept.cover(100));
    {
      jsonio::Claim passing(&budget);
      EXPECT_TRUE(passing.cover(50));
      EXPECT_FALSE(passing.add(1));
      EXPECT_EQ(process->held.load(), 150u);
    }
    EXPECT_EQ(process->held.load(), 100u);
    kept.keep();
    EXPECT_TRUE(budget.reserve(120));
    EXPECT_EQ(budget.held(), 100u);
    EXPECT_EQ(process->held.load(), 120u);
  }
  EXPECT_EQ(process->held.load(), 0u);
  EXPECT_EQ(account->counted(), 0u);

  respond::RequestBudget unbounded(nullptr);
  jsonio::Claim any(&unbounded);
  EXPECT_TRUE(any.cover(UINT64_MAX / 2));
  EXPECT_TRUE(unbounded.reserve(UINT64_MAX));
}

// Answers gathered at once take room in turns: the first in line takes any
// room there is; one behind it only while what the first may still need
// stays free, so that the first can always finish, and only while none ahead
// of it waits, unless it is small beside the bound (here at most 1,000 of
// 256,000): a small answer goes ahead of larger ones that wait. A line of
// one is an account like any other.
TEST(RequestAccount, AnswersGatheredAtOnceTakeRoomInTurns) {
  auto process = std::make_shared<server::http::BodyBytes>();
  const auto account = [&] { return std::make_shared<server::http::RequestAccount>(256'000, process); };
  auto first = account();
  auto second = account();
  auto third = account();
  first->join_answer_line(150'000);
  second->join_answer_line(150'000);
  third->join_answer_line(150'000);
  EXPECT_FALSE(second->charge(106'001));  // would leave the first less than its 150,000
  EXPECT_TRUE(third->charge(1'000));      // small, beside the 150,000: ahead of the second, which waits
  EXPECT_FALSE(third->charge(1));         // no longer small: behind the second
  EXPECT_TRUE(first->charge(100'000));
  EXPECT_TRUE(second->charge(105'000));   // the first may still need 50,000
  EXPECT_FALSE(second->charge(1));
  EXPECT_TRUE(first->charge(50'000));     // its last, whoever waits
  first->leave_answer_line();             // gathered; its answer waits for its reader
  EXPECT_FALSE(second->charge(1));        // the bound itself
  first.reset();                          // written
  EXPECT_FALSE(third->charge(1));         // the second, first now, waits ahead of it
  EXPECT_TRUE(second->charge(45'000));
  EXPECT_FALSE(third->charge(105'001));   // past the bound
  EXPECT_TRUE(third->charge(105'000));
  EXPECT_EQ(process->held.load(), 256'000u);
  EXPECT_FALSE(third->could_take_alone(150'001));
  EXPECT_TRUE(third->could_take_alone(150'000));
  EXPECT_TRUE(third->could_take_alone(256'000, 106'000));  // once what it holds is given back
  second.reset();
  third.reset();
  EXPECT_EQ(process->held.load(), 0u);

  auto alone = account();
  alone->join_answer_line(150'000);
  EXPECT_TRUE(alone->charge(256'000));
}

// The first in line that asks past the most it joined with keeps what it
// waits for: nobody behind it takes that room meanwhile, however small, and
// it has the room as soon as enough is given back.
TEST(RequestAccount, TheFirstInLineWaitingPastItsMostIsNeverPassed) {
  auto process = std::make_shared<server::http::BodyBytes>();
  const auto account = [&] { return std::make_shared<server::http::RequestAccount>(256'000, process); };
  auto outside = account();  // a request outside the line
  auto first = account();
  auto behind = account();
  first->join_answer_line(150'000);
  behind->join_answer_line(150'000);
  ASSERT_TRUE(outside->charge(51'200));
  ASSERT_TRUE(first->charge(150'000));
  EXPECT_FALSE(first->charge(60'000));  // 54,800 free: it waits for 60,000 more
  EXPECT_FALSE(behind->charge(1));      // small, but the room it waits for is kept
  outside.reset();                      // 106,000 free
  EXPECT_TRUE(behind->charge(1'000));   // small, beside the 60,000 it waits for
  EXPECT_FALSE(behind->charge(1));      // no longer small
  EXPECT_TRUE(first->charge(60'000));
  EXPECT_EQ(process->held.load(), 211'000u);
}

// Streams charge their answers in the line from every loop thread at once,
// a byte at a time, joining and leaving as they begin and end: the line
// reads its turns and notes without its lock, and never loses a charge or a
// place. Once all have gone, nothing is held and a new answer is first, able
// to take the whole bound.
TEST(RequestAccount, TheLineHoldsUnderChargesFromManyThreads) {
  auto process = std::make_shared<server::http::BodyBytes>();
  constexpr std::uint64_t kBound = 1'000'000;
  std::vector<std::thread> threads;
  std::atomic<std::uint64_t> refused{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&process, &refused, t] {
      for (int stream = 0; stream < 200; ++stream) {
        server::http::RequestAccount account(kBound, process);
        account.join_answer_line(10'000 + static_cast<std::uint64_t>(t) * 1'000);
        for (int event = 0; event < 50; ++event) {
          if (!account.charge(40)) refused.fetch_add(1);
          if (event % 7 == 0) account.refund(20);
        }
        if (stream % 3 == 0) account.leave_answer_line();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(process->held.load(), 0u);
  // Eight streams of at most 2,000 bytes each beside a first that needs at
  // most 17,000: never short of room.
  EXPECT_EQ(refused.load(), 0u);
  server::http::RequestAccount last(kBound, process);
  last.join_answer_line(kBound);
  EXPECT_TRUE(last.charge(kBound));
}

// Each byte buys 1/rate seconds past the grace, from the first read; never
// past the deadline; no rate leaves only the deadline.
TEST(BodyBounds, ReadsWaitUntilTheRateOrTheDeadline) {
  ServerLimits limits;
  limits.body_time = 60s;
  limits.body_min_rate = 100;
  limits.body_rate_grace = 2s;
  auto process = std::make_shared<server::http::BodyBytes>();
  std::uint64_t connection = 0;
  auto head = std::chrono::steady_clock::now() - 1s;
  BodyBounds bounds(limits, connection, process, head);
  auto start = std::chrono::steady_clock::now();
  auto first = bounds.read_until(0);
  EXPECT_GE(first - start, 2s);
  EXPECT_LT(first - start, 2s + 500ms);
  struct Case {
    std::uint64_t received;
    std::chrono::milliseconds past_first;
  };
  for (Case c : {Case{1, 10ms}, Case{100, 1000ms}, Case{1000, 10000ms}}) {
    auto d = bounds.read_until(c.received) - first;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(d), c.past_first) << c.received;
  }
  EXPECT_EQ(bounds.read_until(1'000'000), head + 60s);
  limits.body_min_rate = 0;
  BodyBounds no_rate(limits, connection, process, head);
  EXPECT_EQ(no_rate.read_until(0), head + 60s);
}

}  // namespace

// The bounds of one request body: what it charges against its connection and
// the process, and how long its next read may wait.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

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
  server::http::BodyBytes process;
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
  EXPECT_EQ(process.held.load(), 150u);
  {
    BodyBounds c(limits, second_connection, process, now);
    EXPECT_EQ(c.charge(1), BodyError::busy);
  }
  EXPECT_EQ(process.released.load(), 0u);
  a.release();
  EXPECT_EQ(first_connection, 0u);
  EXPECT_EQ(process.held.load(), 50u);
  // What is given back is counted, for a watcher of freed memory.
  EXPECT_EQ(process.released.load(), 100u);
  EXPECT_EQ(b.charge(100), std::nullopt);
  {
    BodyBounds d(limits, first_connection, process, now);
    EXPECT_EQ(d.charge(50), std::nullopt);
    EXPECT_EQ(process.held.load(), 150u);
  }
  EXPECT_EQ(process.held.load(), 100u);
  EXPECT_EQ(process.released.load(), 150u);
  EXPECT_EQ(first_connection, 0u);
}

// What a handler holds replaces the body's charge, up to the same limits
// and down again (each byte given back counted as released).
TEST(BodyBounds, HoldingMovesTheChargeBothWays) {
  ServerLimits limits = small_limits();
  server::http::BodyBytes process;
  std::uint64_t connection = 0;
  BodyBounds a(limits, connection, process, std::chrono::steady_clock::now());
  EXPECT_EQ(a.charge(30), std::nullopt);
  EXPECT_EQ(a.hold(90), std::nullopt);
  EXPECT_EQ(a.hold(101), BodyError::busy);
  EXPECT_EQ(connection, 90u);
  EXPECT_EQ(a.hold(20), std::nullopt);
  EXPECT_EQ(connection, 20u);
  EXPECT_EQ(process.held.load(), 20u);
  EXPECT_EQ(process.released.load(), 70u);
  EXPECT_EQ(a.charge(20), std::nullopt);  // reads covered by the hold charge nothing more
  EXPECT_EQ(process.held.load(), 20u);
  a.release();
  EXPECT_EQ(process.held.load(), 0u);
  EXPECT_EQ(process.released.load(), 90u);
}

// What a handler derives from its body counts against the process's bound
// beside the body, never the connection's; a refused charge leaves both
// as they were, and the release gives all of it back. A request's budget
// sums its claims into that one charge.
TEST(BodyBounds, DerivedBytesCountAgainstTheProcessOnly) {
  ServerLimits limits = small_limits();
  server::http::BodyBytes process;
  std::uint64_t connection = 0;
  BodyBounds a(limits, connection, process, std::chrono::steady_clock::now());
  EXPECT_EQ(a.charge(60), std::nullopt);
  EXPECT_EQ(a.derive(limits.body_bytes_per_process - 60), std::nullopt);  // past the connection's, to the process's
  EXPECT_EQ(connection, 60u);
  EXPECT_EQ(process.held.load(), limits.body_bytes_per_process);
  EXPECT_EQ(a.derive(limits.body_bytes_per_process - 59), BodyError::busy);
  EXPECT_EQ(process.held.load(), limits.body_bytes_per_process);
  EXPECT_EQ(a.derive(10), std::nullopt);
  EXPECT_EQ(process.held.load(), 70u);
  a.release();
  EXPECT_EQ(process.held.load(), 0u);
  EXPECT_EQ(connection, 0u);
  EXPECT_EQ(process.released.load(), limits.body_bytes_per_process);
}

// A request's budget sums every claim on it into the one derived charge
// of its body: a claim past the process's bound is refused with nothing
// charged, a claim that ends gives its bytes back, a kept one stays until
// the body is released; without a body nothing is bounded.
TEST(BodyBounds, RequestBudgetSumsItsClaimsIntoTheDerivedCharge) {
  class Body final : public server::http::BodySource {
   public:
    Body(const ServerLimits& limits, std::uint64_t& connection, server::http::BodyBytes& process)
        : bounds(limits, connection, process, std::chrono::steady_clock::now()) {}
    boost::asio::awaitable<common::Expected<std::size_t, BodyError>> read_some(std::string&, std::size_t) override {
      co_return std::size_t{0};
    }
    std::optional<std::uint64_t> declared_length() const override { return std::nullopt; }
    std::optional<BodyError> hold(std::uint64_t total) override { return bounds.hold(total); }
    std::optional<BodyError> derive(std::uint64_t total) override { return bounds.derive(total); }
    BodyBounds bounds;
  };
  ServerLimits limits = small_limits();
  server::http::BodyBytes process;
  std::uint64_t connection = 0;
  Body body(limits, connection, process);
  respond::RequestBudget budget(&body);
  jsonio::Claim kept(&budget);
  EXPECT_TRUE(kept.cover(100));
  {
    jsonio::Claim passing(&budget);
    EXPECT_TRUE(passing.cover(50));
    EXPECT_FALSE(passing.add(1));
    EXPECT_EQ(process.held.load(), 150u);
  }
  EXPECT_EQ(process.held.load(), 100u);
  kept.keep();
  EXPECT_EQ(process.held.load(), 100u);
  body.bounds.release();
  EXPECT_EQ(process.held.load(), 0u);

  respond::RequestBudget unbounded(nullptr);
  jsonio::Claim any(&unbounded);
  EXPECT_TRUE(any.cover(UINT64_MAX / 2));
}

// Each byte buys 1/rate seconds past the grace, from the first read; never
// past the deadline; no rate leaves only the deadline.
TEST(BodyBounds, ReadsWaitUntilTheRateOrTheDeadline) {
  ServerLimits limits;
  limits.body_time = 60s;
  limits.body_min_rate = 100;
  limits.body_rate_grace = 2s;
  server::http::BodyBytes process;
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

// The one-body walk through its Attempts seam: scripted attempts against a
// scripted control plane.

#include <gtest/gtest.h>

#include <deque>

#include <boost/json/parse.hpp>

#include "net/waterfall_support.h"
#include "waterfall/one_body/walk.h"

namespace {

using errors::Failure;
using errors::FailureClass;
using namespace std::chrono_literals;

class ScriptedAttempts final : public waterfall::one_body::Attempts {
 public:
  std::deque<std::optional<Failure>> outcomes;
  std::vector<std::size_t> ran;

  // waterfall::one_body::Attempts
  boost::asio::awaitable<std::optional<Failure>> run(settlement::AttemptGuard&, const waterfall::wire::DeploymentWire&,
                                                     std::size_t depth) override {
    ran.push_back(depth);
    std::optional<Failure> next = std::move(outcomes.front());
    outcomes.pop_front();
    co_return next;
  }
};

Failure transport() {
  Failure f = Failure::make(FailureClass::transport, "connection reset");
  f.retryable_same_deployment = true;
  f.failover_eligible = true;
  return f;
}

struct Walk : testing_support::LadderFixture {
  std::vector<waterfall::wire::DeploymentWire> route = std::vector<waterfall::wire::DeploymentWire>(1);
  ScriptedAttempts attempts;
  bool armed_after = false;
  std::optional<std::string> bound_after;

  common::Expected<std::size_t, errors::PublicError> run(std::uint32_t total, std::uint32_t same) {
    waterfall::one_body::Ladder ladder;
    ladder.bridge = bridge.get();
    ladder.request_id = "r1";
    ladder.raw_key = "sk";
    ladder.route = &route;
    ladder.maximum_total_attempts = total;
    ladder.maximum_same_deployment_attempts = same;
    ladder.deadline = std::chrono::steady_clock::now() + 30s;
    settlement::AttemptGuard g = guard();
    return rt.run([&]() -> boost::asio::awaitable<common::Expected<std::size_t, errors::PublicError>> {
      auto won = co_await waterfall::one_body::walk(ladder, g, attempts);
      armed_after = g.armed();
      bound_after = g.attempt_id();
      if (armed_after) g.disarm_finalized();
      co_return won;
    });
  }

  std::vector<bool> finalized() const {
    std::vector<bool> out;
    for (const auto& c : plane.calls_of("settle")) out.push_back(boost::json::parse(c.argument).at("finalize").as_bool());
    return out;
  }
};

TEST(OneBodyWalk, RetryableFailureIsRetriedOnTheSameRungUpToItsCap) {
  Walk w;
  w.plane.reply("start_attempt", R"({"attempt_id":"a1","route_depth":0})");
  w.plane.reply("start_attempt", R"({"attempt_id":"a2","route_depth":0})");
  w.attempts.outcomes = {transport(), transport()};
  auto won = w.run(3, 2);
  ASSERT_FALSE(won);
  EXPECT_EQ(won.error().status_code, 502);
  EXPECT_EQ(won.error().code, "all_routes_failed");
  EXPECT_EQ(w.attempts.ran, (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(w.finalized(), (std::vector<bool>{false, true}));
}

TEST(OneBodyWalk, CapsOfZeroAllowOneAttempt) {
  Walk w;
  w.plane.reply("start_attempt", R"({"attempt_id":"a1","route_depth":0})");
  w.attempts.outcomes = {transport()};
  auto won = w.run(0, 0);
  ASSERT_FALSE(won);
  EXPECT_EQ(w.plane.calls_of("start_attempt").size(), 1u);
  EXPECT_EQ(w.finalized(), (std::vector<bool>{true}));
}

TEST(OneBodyWalk, UndeliveredSettlementEndsTheWalkEvenWhenARetryWasAllowed) {
  Walk w;
  w.plane.reply("start_attempt", R"({"attempt_id":"a1","route_depth":0})");
  w.plane.fail("settle", 1);
  w.attempts.outcomes = {transport()};
  auto won = w.run(3, 3);
  ASSERT_FALSE(won);
  EXPECT_EQ(won.error().code, "internal_error");
  EXPECT_EQ(w.plane.calls_of("start_attempt").size(), 1u);
}

TEST(OneBodyWalk, SuccessLeavesTheAttemptUnsettled) {
  Walk w;
  w.plane.reply("start_attempt", R"({"attempt_id":"a1","route_depth":0})");
  w.attempts.outcomes = {std::nullopt};
  auto won = w.run(1, 1);
  ASSERT_TRUE(won);
  EXPECT_EQ(*won, 0u);
  EXPECT_TRUE(w.armed_after);
  EXPECT_EQ(w.bound_after, std::optional<std::string>("a1"));
  EXPECT_TRUE(w.plane.calls_of("settle").empty());
}

}  // namespace

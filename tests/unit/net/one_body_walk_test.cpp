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

// Each start reply that ends the request, with what the guard did.
TEST(OneBodyWalk, StartRepliesThatEndTheRequest) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    int status;
    const char* code;
    const char* follows;  // the control-plane call after "start_attempt", if any
    const char* message;  // in the failure it carries
  };
  const Case cases[] = {
      {"bridge failure", std::nullopt, 500, "internal_error", nullptr, nullptr},
      {"unreadable", R"({"attempt_id":"a","attempt_id":"b"})", 500, "internal_error", "abandon",
       "gateway attempt wire contract failed"},
      {"without depth", R"({"attempt_id":"a1"})", 500, "internal_error", "abandon",
       "gateway attempt wire contract failed"},
      {"depth outside the route", R"({"attempt_id":"a1","route_depth":1})", 500, "internal_error", "settle",
       "gateway attempt wire contract failed"},
      {"exhausted first", R"({"exhausted":true,"attempt_id":"a1","route_depth":9})", 502, "all_routes_failed",
       nullptr, nullptr},
      {"exhausted with output over the limit",
       R"({"exhausted":true,"failure":{"failure_class":"provider_internal",)"
       R"("safe_message":"provider output exceeded the gateway response limit"}})",
       502, "provider_output_too_large", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Walk w;
    w.plane.reply("start_attempt", c.reply);
    auto won = w.run(3, 3);
    ASSERT_FALSE(won);
    EXPECT_EQ(won.error().status_code, c.status);
    EXPECT_EQ(won.error().code, c.code);
    EXPECT_TRUE(w.attempts.ran.empty());
    EXPECT_FALSE(w.armed_after);
    const auto calls = w.plane.calls();
    ASSERT_EQ(calls.size(), c.follows ? 2u : 1u);
    if (!c.follows) continue;
    EXPECT_EQ(calls[1].method, c.follows);
    const boost::json::value argument = boost::json::parse(calls[1].argument);
    EXPECT_EQ(argument.at("failure").at("safe_message"), c.message);
    if (std::string_view(c.follows) == "settle") {
      EXPECT_EQ(argument.at("attempt_id"), "a1");
    }
  }
}

TEST(OneBodyWalk, ExhaustedAfterAFailureAnswersItAndCarriesTheUnbilledMark) {
  Walk w;
  w.route.resize(2);
  w.plane.reply("start_attempt", R"({"attempt_id":"a1","route_depth":0})");
  w.plane.reply("start_attempt", R"({"exhausted":true,"known_unbilled":true})");
  Failure timeout = Failure::make(FailureClass::timeout, "slow");
  timeout.failover_eligible = true;
  w.attempts.outcomes = {timeout};
  auto won = w.run(3, 1);
  ASSERT_FALSE(won);
  EXPECT_EQ(won.error().status_code, 503);
  EXPECT_TRUE(won.error().known_unbilled);
  EXPECT_EQ(w.finalized(), (std::vector<bool>{false}));
}

}  // namespace

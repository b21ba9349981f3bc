// The one-body walk through its Attempts seam: scripted attempts against a
// scripted control plane.

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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
  boost::asio::awaitable<std::optional<Failure>> run(settlement::AttemptGuard&, const deployment_wire::DeploymentWire&,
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
  std::vector<deployment_wire::DeploymentWire> route = std::vector<deployment_wire::DeploymentWire>(1);
  ScriptedAttempts attempts;
  bool armed_after = false;
  std::optional<std::string> bound_after;
  waterfall::one_body::Rules rules;

  common::Expected<std::size_t, errors::PublicError> run(std::uint32_t total, std::uint32_t same) {
    waterfall::one_body::Ladder ladder;
    ladder.request_id = "r1";
    ladder.raw_key = "sk";
    ladder.route = &route;
    ladder.maximum_total_attempts = total;
    ladder.maximum_same_deployment_attempts = same;
    ladder.deadline = std::chrono::steady_clock::now() + 30s;
    ladder.rules = rules;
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
  w.plane.fail("settle", 4);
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

// Each start reply that ends the request, with what the guard did, under the
// default rules and a route's own contract failure.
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
      // A reply that names the attempt it opened has it settled, even one
      // that does not read; one that names none abandons the request.
      {"unreadable", R"({"attempt_id":"a","attempt_id":"a1"})", 500, "internal_error", "settle",
       "gateway attempt wire contract failed"},
      {"unreadable, naming none", R"({"route_depth":NaN})", 500, "internal_error", "abandon",
       "gateway attempt wire contract failed"},
      {"without depth", R"({"attempt_id":"a1"})", 500, "internal_error", "settle",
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
  // The empty contract stands for the default rules' message.
  const std::string_view contracts[] = {"", "gateway decision wire contract failed"};
  for (const std::string_view contract : contracts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::string(contract));
      Walk w;
      if (!contract.empty()) w.rules.contract_message = contract;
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
      EXPECT_EQ(argument.at("failure").at("safe_message").as_string(), contract.empty() ? c.message : contract);
      if (std::string_view(c.follows) == "settle") {
        EXPECT_EQ(argument.at("attempt_id"), "a1");
      }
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

// A rung whose tries are spent, started again after a fail-over was allowed:
// run under the default rules (the caps act only through the successor
// rule), refused before anything is sent where the caps bound the start.
TEST(OneBodyWalk, CapsBoundTheStartOnlyWhereTheRulesSaySo) {
  for (const bool bound : {false, true}) {
    SCOPED_TRACE(bound);
    Walk w;
    w.route.resize(2);
    w.rules.caps_bound_start = bound;
    w.plane.reply("start_attempt", R"({"attempt_id":"a1","route_depth":0})");
    w.plane.reply("start_attempt", R"({"attempt_id":"a2","route_depth":0})");
    w.attempts.outcomes = {transport(), std::nullopt};
    auto won = w.run(3, 1);
    const std::vector<std::size_t> ran = bound ? std::vector<std::size_t>{0} : std::vector<std::size_t>{0, 0};
    EXPECT_EQ(w.attempts.ran, ran);
    ASSERT_EQ(bool(won), !bound);
    if (!bound) continue;
    EXPECT_EQ(won.error().code, "internal_error");
    const auto settled = w.plane.calls_of("settle");
    ASSERT_EQ(settled.size(), 2u);
    const boost::json::value refused = boost::json::parse(settled[1].argument);
    EXPECT_EQ(refused.at("attempt_id"), "a2");
    EXPECT_EQ(refused.at("finalize"), true);
    EXPECT_EQ(refused.at("failure").at("safe_message"), "gateway attempt wire contract failed");
  }
}

// The route's flag rule sees the failure before the successor rule does and
// is told when the rung has used its tries; the failure it leaves is the one
// the next "start_attempt" carries, with the route's keys.
TEST(OneBodyWalk, FlagRuleDecidesWhatMayFollow) {
  static std::vector<bool> spent;
  spent.clear();
  Walk w;
  w.route.resize(2);
  w.rules.failure_keys = waterfall::FailureKeys::decision;
  w.rules.flag_rule = [](Failure& f, bool rung_tries_spent) {
    spent.push_back(rung_tries_spent);
    f.retryable_same_deployment = !rung_tries_spent;
    f.failover_eligible = false;
  };
  w.plane.reply("start_attempt", R"({"attempt_id":"a1","route_depth":0})");
  w.plane.reply("start_attempt", R"({"attempt_id":"a2","route_depth":0})");
  w.attempts.outcomes = {transport(), transport()};
  auto won = w.run(3, 2);
  ASSERT_FALSE(won);
  EXPECT_EQ(spent, (std::vector<bool>{false, true}));
  EXPECT_EQ(w.finalized(), (std::vector<bool>{false, true}));
  const auto starts = w.plane.calls_of("start_attempt");
  ASSERT_EQ(starts.size(), 2u);
  const boost::json::value failure = boost::json::parse(starts[1].argument).at("failure");
  EXPECT_EQ(failure.at("failover_eligible"), false);
  EXPECT_EQ(failure.at("customer_owned"), false);
  EXPECT_FALSE(failure.as_object().contains("refusal_reason"));
}

// A walk dropped while the host chooses (its client left) leaves the
// request's final account to the reply: the attempt it names is settled
// once as never sent, a reply naming none abandons the request, and an
// exhausted or failed call, which ended the request itself, is followed by
// nothing. The guard sends nothing of its own.
TEST(OneBodyWalk, AWalkDroppedWhileTheHostChoosesLeavesTheRequestToTheReply) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    std::vector<std::string> methods;
    // The request's task abandons after the drop with this failure (an
    // input verdict that refused it): the account carries it.
    std::optional<Failure> refused;
  };
  const Failure refusal = Failure::make(FailureClass::invalid_request, "input refused");
  const std::vector<Case> cases = {
      {"an attempt", R"({"attempt_id":"a1","route_depth":0})", {"start_attempt", "settle"}, std::nullopt},
      {"an attempt, the input refused", R"({"attempt_id":"a1","route_depth":0})", {"start_attempt", "settle"},
       refusal},
      {"no attempt", "{}", {"start_attempt", "abandon"}, std::nullopt},
      {"no attempt, the input refused", "{}", {"start_attempt", "abandon"}, refusal},
      {"unreadable", "nope", {"start_attempt", "abandon"}, std::nullopt},
      {"exhausted", R"({"exhausted":true,"attempt_id":"a1","route_depth":0})", {"start_attempt"}, std::nullopt},
      {"the call failed", std::nullopt, {"start_attempt"}, std::nullopt},
  };
  for (const Case& c : cases) {
    Walk w;
    w.plane.reply("start_attempt", c.reply, 200ms);
    waterfall::one_body::Ladder ladder;
    ladder.request_id = "r1";
    ladder.raw_key = "sk";
    ladder.route = &w.route;
    ladder.maximum_total_attempts = 2;
    ladder.maximum_same_deployment_attempts = 1;
    ladder.deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<settlement::AttemptGuard> g(w.guard());
    const bool dropped = w.rt.run([&]() -> boost::asio::awaitable<bool> {
      using namespace boost::asio::experimental::awaitable_operators;
      boost::asio::steady_timer leave(co_await boost::asio::this_coro::executor, 30ms);
      auto raced = co_await (waterfall::one_body::walk(ladder, *g, w.attempts) ||
                             leave.async_wait(boost::asio::use_awaitable));
      if (c.refused) co_await g->abandon(*c.refused);
      co_return raced.index() == 1;
    });
    ASSERT_TRUE(dropped) << c.name;
    EXPECT_FALSE(g->armed()) << c.name;
    g.reset();
    std::this_thread::sleep_for(400ms);  // the reply, and a wrong second account, arrive
    std::vector<std::string> methods;
    for (const auto& call : w.plane.calls()) methods.push_back(call.method);
    EXPECT_EQ(methods, c.methods) << c.name;
    EXPECT_TRUE(w.attempts.ran.empty()) << c.name;
    const auto settles = w.plane.calls_of("settle");
    if (!settles.empty()) {
      const auto a = boost::json::parse(settles[0].argument).as_object();
      EXPECT_EQ(a.at("attempt_id"), "a1");
      EXPECT_EQ(a.at("outcome"), "failed");
      EXPECT_EQ(a.at("finalize"), true);
      EXPECT_EQ(a.at("dispatched"), false);
      EXPECT_EQ(a.at("failure").at("failure_class"), c.refused ? "invalid_request" : "cancelled") << c.name;
    }
    for (const auto& call : w.plane.calls_of("abandon")) {
      EXPECT_EQ(boost::json::parse(call.argument).at("failure").at("failure_class"),
                c.refused ? "invalid_request" : "cancelled")
          << c.name;
    }
  }
}

}  // namespace

// One attempt's own decisions: its time limits, logprob injection for
// capture, a refusal of those logprobs, and refusal fail-over.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "jsonio/compact_json.h"
#include "waterfall/attempt/preparation.h"
#include "waterfall/logprob_refusals.h"

namespace {

using namespace std::chrono_literals;
using waterfall::Clock;
using deployment_wire::DeploymentWire;

// A deadline is the base plus an allowance for the estimated input. With a base of 2 s and 10 s
// per million tokens, 500,000 tokens add 5 s, which gives the 7 s of the first row.
TEST(WaterfallPreparation, FirstByteAndFirstTokenDeadlines) {
  // Taken once and passed to time_limits, so the deadlines can be compared exactly and the speed
  // of the test has no effect.
  const Clock::time_point now = Clock::now();
  struct Case {
    const char* name;
    std::optional<double> base;
    double per_million;
    double estimate;
    std::optional<Clock::duration> pre_first_byte;
    // The distance from now that is expected of both deadlines.
    Clock::duration ahead;
  };
  // A negative estimate counts as zero: taken literally, -3 tokens would put the deadline slightly
  // before 2 s. A zero base is raised to 1 ms. An earlier pre-first-byte deadline wins, 1 s over 7
  // s. Without a base on the rung, the server's 30 s applies.
  const Case cases[] = {
      {"base plus allowance", 2.0, 10.0, 500'000, std::nullopt, 7s},
      {"negative estimate", 2.0, 10.0, -3, std::nullopt, 2s},
      {"zero base, no allowance", 0.0, 0.0, 0, std::nullopt, 1ms},
      {"pre-first-byte deadline earlier", 2.0, 10.0, 500'000, 1s, 1s},
      {"server base", std::nullopt, 0.0, 0, std::nullopt, 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waterfall::AttemptContext ctx;
    ctx.first_byte_timeout = 30s;
    ctx.first_token_timeout = 30s;
    ctx.input_token_estimate = c.estimate;
    // Set only for the row that has one; the other rows check that an absent deadline limits
    // nothing.
    if (c.pre_first_byte) ctx.pre_first_byte_deadline = now + *c.pre_first_byte;
    DeploymentWire rung;
    rung.time_to_first_byte_base_seconds = c.base;
    rung.time_to_first_token_base_seconds = c.base;
    // The first-token deadline is expected to grow by this allowance too, although the field
    // speaks of the first byte.
    rung.time_to_first_byte_seconds_per_million_input_tokens = c.per_million;
    auto limits = waterfall::attempt::time_limits(ctx, rung, now);
    EXPECT_EQ(limits.first_byte_deadline, now + c.ahead);
    EXPECT_EQ(limits.first_token_deadline, now + c.ahead);
    // No row sets anything for the idle limit, and 1 ms is expected throughout.
    EXPECT_EQ(limits.idle, 1ms);
  }
}

// Starts from a rung that qualifies for injection and breaks one condition at a time, so that a
// false result can be traced to that single change.
TEST(WaterfallPreparation, LogprobInjection) {
  waterfall::AttemptContext ctx;
  ctx.logprob_injection = true;
  DeploymentWire rung;
  rung.dialect = "openai_compatible";
  rung.capture_logprobs = true;
  rung.deployment_id = "preparation-test";
  rung.idempotency_key = "idem";
  EXPECT_TRUE(waterfall::attempt::may_inject_logprobs(ctx, rung, false));

  struct Case {
    const char* name;
    void (*change)(DeploymentWire&);
    // Tells whether the slot has been filled. A fixed body stops injection when the slot is empty,
    // but not when the slot replaces that body.
    bool slot_filled;
    bool injected;
  };
  const Case cases[] = {
      {"customer managed", [](DeploymentWire& r) { r.billing_customer_managed = true; }, false, false},
      {"other dialect", [](DeploymentWire& r) { r.dialect = "anthropic_messages"; }, false, false},
      {"fixed body", [](DeploymentWire& r) { r.upstream_body = "{}"; }, false, false},
      {"fixed body replaced by the slot", [](DeploymentWire& r) { r.upstream_body = "{}"; }, true, true},
      {"not asked", [](DeploymentWire& r) { r.capture_logprobs = false; }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, as otherwise the change of one row would still be there for the next.
    DeploymentWire changed = rung;
    c.change(changed);
    EXPECT_EQ(waterfall::attempt::may_inject_logprobs(ctx, changed, c.slot_filled), c.injected);
  }
  // Must come after the checks above. The refusal is recorded under the rung's key, outside the
  // context, and from here on the unchanged rung that passed at the start is turned down.
  waterfall::remember_logprobs_refused(waterfall::logprob_rung_key(rung));
  EXPECT_FALSE(waterfall::attempt::may_inject_logprobs(ctx, rung, false));

  // The member is added at the end and the others keep their order, so the compact text can be
  // compared as a whole.
  auto injected = waterfall::attempt::inject_logprobs(boost::json::parse(R"({"model":"m","n":1})"));
  ASSERT_TRUE(injected);
  EXPECT_EQ(jsonio::compact_json(*injected), R"({"model":"m","n":1,"logprobs":true})");
  // A payload that already has the member is left alone, even when its value is false: the
  // client's own choice stands.
  EXPECT_FALSE(waterfall::attempt::inject_logprobs(boost::json::parse(R"({"logprobs":false})")));
  EXPECT_FALSE(waterfall::attempt::inject_logprobs(boost::json::parse("[1]")));
  // The body with logprobs differs from the plain one, so it goes out under a key of its own. A
  // provider that matches requests by key will not take one for a repeat of the other.
  EXPECT_EQ(waterfall::attempt::injected_idempotency_key(rung), "idem.logprobs");
}

// Logprobs the rung asks for reach a chat client; injected ones only capture.
TEST(WaterfallPreparation, ChatLogprobsMode) {
  using dialects::ChatLogprobsMode;
  struct Case {
    const char* name;
    bool chat;
    const char* payload;
    bool injected;
    ChatLogprobsMode mode;
  };
  // Only a literal true counts as asking: 1 and false are both off, and so is a payload that is
  // not an object. Asked logprobs reach the client on the chat route alone, while injected ones
  // are retained on either route.
  const Case cases[] = {
      {"asked on the chat route", true, R"({"logprobs":true})", false, ChatLogprobsMode::emit},
      {"asked on another route", false, R"({"logprobs":true})", false, ChatLogprobsMode::off},
      {"asked false", true, R"({"logprobs":false})", false, ChatLogprobsMode::off},
      {"asked as a number", true, R"({"logprobs":1})", false, ChatLogprobsMode::off},
      {"not an object", true, "[true]", false, ChatLogprobsMode::off},
      {"not asked", true, "{}", false, ChatLogprobsMode::off},
      {"injected on the chat route", true, "{}", true, ChatLogprobsMode::retain},
      {"injected on another route", false, "{}", true, ChatLogprobsMode::retain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waterfall::AttemptContext ctx;
    ctx.pass_chat_logprobs = c.chat;
    DeploymentWire rung;
    rung.upstream_payload = boost::json::parse(c.payload);
    EXPECT_EQ(waterfall::attempt::chat_logprobs_mode(ctx, rung, c.injected), c.mode);
  }
}

// Checks which failures count as the provider turning down logprobs, and then when a refusal may
// move on to another rung.
TEST(WaterfallPreparation, LogprobRefusalAndRefusalFailover) {
  struct Case {
    errors::FailureClass c;
    std::optional<std::string> parameter;
    bool encrypted;
    bool refuses;
  };
  // A request error that names no parameter is taken as a refusal of the logprobs, and so is one
  // naming "logprobs" or "top_logprobs". Naming another parameter, rejecting encrypted reasoning
  // or failing inside the provider is not.
  const Case cases[] = {
      {errors::FailureClass::invalid_request, std::nullopt, false, true},
      {errors::FailureClass::invalid_request, "top_logprobs", false, true},
      {errors::FailureClass::unsupported_capability, "logprobs", false, true},
      {errors::FailureClass::invalid_request, "temperature", false, false},
      {errors::FailureClass::invalid_request, std::nullopt, true, false},
      {errors::FailureClass::provider_internal, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    errors::Failure f = errors::Failure::make(c.c, "x");
    f.rejected_parameter = c.parameter;
    f.encrypted_reasoning_rejected = c.encrypted;
    EXPECT_EQ(waterfall::attempt::refuses_logprobs(f), c.refuses) << c.parameter.value_or("-");
  }

  waterfall::AttemptContext ctx;
  EXPECT_EQ(waterfall::attempt::repair_scope(ctx), std::nullopt);
  ctx.replay_scope = "tenant";
  EXPECT_EQ(waterfall::attempt::repair_scope(ctx), "tenant");
  // Three rungs, at depths 0 to 2, none of them with a rule yet.
  ctx.route.resize(3);
  EXPECT_FALSE(waterfall::attempt::refusal_may_fail_over(ctx, 0));
  // Rung 2 now accepts a refusal, so an attempt at depth 0 has somewhere to go. At depth 2 no rung
  // is left after it, and the next check is false.
  ctx.route[2].failover_only_on = std::vector<std::string>{"refusal:unspecified"};
  EXPECT_TRUE(waterfall::attempt::refusal_may_fail_over(ctx, 0));
  EXPECT_FALSE(waterfall::attempt::refusal_may_fail_over(ctx, 2));
  // The request's own setting does not look at the rungs: it allows fail-over even from the last
  // depth.
  ctx.refusal_failover = true;
  EXPECT_TRUE(waterfall::attempt::refusal_may_fail_over(ctx, 2));
}

}  // namespace

// The walk's pure rules: fail-over-only rungs, the successor test, the
// attempt limits, the first-byte budget and the two retry waits.

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "throttle_backoff/jitter.h"
#include "waterfall/delays.h"
#include "waterfall/fallback_rules.h"
#include "waterfall/retry_policy.h"
#include "waterfall/successor.h"

namespace {

using errors::Failure;
using errors::FailureClass;
using errors::RefusalReason;
using deployment_wire::DeploymentWire;
using namespace std::chrono_literals;

// No list and an empty list are opposites: without a list the rung is unrestricted, while an empty
// list bars it.
DeploymentWire rung(std::optional<std::vector<std::string>> only_on = std::nullopt) {
  DeploymentWire r;
  r.failover_only_on = std::move(only_on);
  return r;
}

TEST(WaterfallRules, RungEligibility) {
  using Labels = std::vector<std::string>;
  using waterfall::fallback_rules::Eligibility;
  constexpr Eligibility any = Eligibility::unrestricted, named = Eligibility::named, barred = Eligibility::barred;
  struct Case {
    std::optional<Labels> list;
    FailureClass c;
    std::optional<RefusalReason> reason;
    Eligibility answer;
  };
  // Labels are matched with case, so "Timeout" does not name timeout. The quota_exceeded and
  // internal classes stay barred even when listed. A refusal without a reason matches both
  // "refusal" and "refusal:unspecified", but "refusal:cbrn" needs exactly that reason.
  const Case cases[] = {
      {std::nullopt, FailureClass::invalid_request, std::nullopt, any},
      {Labels{}, FailureClass::timeout, std::nullopt, barred},
      {Labels{"timeout"}, FailureClass::timeout, std::nullopt, named},
      {Labels{"Timeout"}, FailureClass::timeout, std::nullopt, barred},
      {Labels{"quota_exceeded"}, FailureClass::quota_exceeded, std::nullopt, barred},
      {Labels{"internal"}, FailureClass::internal, std::nullopt, barred},
      {Labels{"refusal:unspecified"}, FailureClass::refusal, std::nullopt, named},
      {Labels{"refusal"}, FailureClass::refusal, std::nullopt, named},
      {Labels{"refusal:cbrn"}, FailureClass::refusal, std::nullopt, barred},
      {Labels{"refusal:cbrn"}, FailureClass::refusal, RefusalReason::cbrn, named},
      {Labels{"refusal"}, FailureClass::throttled, std::nullopt, barred},
      {Labels{"throttled", "provider_quota"}, FailureClass::provider_quota, std::nullopt, named},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(waterfall::fallback_rules::failure_label(c.c, c.reason));
    // The reason comes before the class here, the reverse of the order in failure_label above.
    EXPECT_EQ(waterfall::fallback_rules::rung_eligibility(rung(c.list), c.reason, c.c), c.answer);
  }
}

TEST(WaterfallRules, SuccessorPossible) {
  // The clock is read once and passed in, so the row whose deadline equals now tests exact
  // equality and does not depend on how fast the test runs.
  const auto now = std::chrono::steady_clock::now();
  Failure eligible = Failure::make(FailureClass::timeout, "t");
  eligible.failover_eligible = true;
  Failure plain = Failure::make(FailureClass::timeout, "t");
  Failure same = plain;
  same.retryable_same_deployment = true;
  // The three routes differ only in their second rung, the one a walk at depth 0 would try next.
  const std::vector<DeploymentWire> plain_route = {rung(), rung()};
  const std::vector<DeploymentWire> only_route = {rung(), rung(std::vector<std::string>{"timeout"})};
  const std::vector<DeploymentWire> other_only = {rung(), rung(std::vector<std::string>{"throttled"})};

  struct Case {
    const char* name;
    std::uint32_t max_total, bound;
    // The table stores pointers, so the routes and failures above must be declared before it and
    // outlive the loop.
    const std::vector<DeploymentWire>* route;
    std::chrono::steady_clock::time_point deadline;
    std::uint32_t attempts, same_attempts;
    // Index of the rung the walk stands on. Empty means it has not entered the route, so rung 0
    // also counts as a later one.
    std::optional<std::size_t> depth;
    const Failure* failure;
    bool refusal;
    bool expected;
  };
  // A fail-over list outranks the eligible flag both ways: a plain timeout may go to a rung that
  // lists it, and an eligible one may not go to a rung that lists only throttled. On the last rung
  // only a retry on the same deployment is left, which needs both the retryable flag and attempts
  // below the bound. Spent attempts or a deadline equal to now rule out any successor.
  const Case cases[] = {
      {"eligible to a plain rung", 8, 4, &plain_route, now + 10s, 1, 1, 0, &eligible, false, true},
      {"not eligible, plain rung", 8, 4, &plain_route, now + 10s, 1, 1, 0, &plain, false, false},
      {"refusal flag opens plain rung", 8, 4, &plain_route, now + 10s, 1, 1, 0, &plain, true, true},
      {"listed on a fail-over rung", 8, 4, &only_route, now + 10s, 1, 1, 0, &plain, false, true},
      {"not listed on a fail-over rung", 8, 4, &other_only, now + 10s, 1, 1, 0, &plain, false, false},
      {"eligible but fail-over rung refuses", 8, 4, &other_only, now + 10s, 1, 1, 0, &eligible, false, false},
      {"no depth: every rung is later", 8, 4, &plain_route, now + 10s, 0, 0, std::nullopt, &eligible, false, true},
      {"last rung: only same deployment", 8, 4, &plain_route, now + 10s, 1, 1, 1, &eligible, false, false},
      {"last rung, same deployment", 8, 4, &plain_route, now + 10s, 1, 1, 1, &same, false, true},
      {"same deployment bound spent", 8, 1, &plain_route, now + 10s, 1, 1, 1, &same, false, false},
      {"depth past the route", 8, 4, &plain_route, now + 10s, 1, 1, 5, &eligible, false, false},
      {"attempts spent", 3, 4, &plain_route, now + 10s, 3, 1, 0, &eligible, false, false},
      {"deadline equal to now", 8, 4, &plain_route, now, 1, 1, 0, &eligible, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(waterfall::successor::successor_possible(c.max_total, c.bound, *c.route, c.deadline, c.attempts,
                                                       c.same_attempts, c.depth, *c.failure, c.refusal, now),
              c.expected);
  }
}

TEST(WaterfallRules, RetryPolicyBounds) {
  using request_policy::Backoff;
  // Arguments are the base and largest delay in milliseconds, then the multiplier.
  auto exp = [](std::uint64_t base, std::uint64_t max, double mult) {
    return std::optional<Backoff>(Backoff{Backoff::Type::exponential, base, max, mult});
  };
  struct Case {
    const char* name;
    // Initialised in the order physical cap, total, same-deployment cap. An empty physical cap is
    // valid, but a cap of 0 is not.
    waterfall::AttemptLimits limits;
    std::optional<Backoff> backoff;
    bool valid;
  };
  // The edge rows pin the accepted ranges, ends included: total 1 to 8, physical 1 to 4, base 1 to
  // 10000, largest delay from the base up to 60000, multiplier 1.0 to 4.0. NaN needs its own row
  // because every ordered comparison with it is false: a test that only rejects values below 1 or
  // above 4 would let it through.
  const Case cases[] = {
      {"plain", {std::nullopt, 3, 2}, std::nullopt, true},
      {"upper edges", {4, 8, 4}, exp(10000, 60000, 4.0), true},
      {"lower edges", {1, 1, 1}, exp(1, 1, 1.0), true},
      {"none back-off", {std::nullopt, 3, 2}, Backoff{}, true},
      {"total 0", {std::nullopt, 0, 2}, std::nullopt, false},
      {"total 9", {std::nullopt, 9, 2}, std::nullopt, false},
      {"same 5", {std::nullopt, 3, 5}, std::nullopt, false},
      {"physical 0", {0, 3, 2}, std::nullopt, false},
      {"physical 5", {5, 3, 2}, std::nullopt, false},
      {"base 0", {std::nullopt, 3, 2}, exp(0, 100, 2.0), false},
      {"base 10001", {std::nullopt, 3, 2}, exp(10001, 20000, 2.0), false},
      {"max below base", {std::nullopt, 3, 2}, exp(100, 99, 2.0), false},
      {"max 60001", {std::nullopt, 3, 2}, exp(100, 60001, 2.0), false},
      {"multiplier 0.5", {std::nullopt, 3, 2}, exp(100, 1000, 0.5), false},
      {"multiplier 4.5", {std::nullopt, 3, 2}, exp(100, 1000, 4.5), false},
      {"multiplier NaN", {std::nullopt, 3, 2}, exp(100, 1000, std::nan("")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(waterfall::retry_policy_valid(c.limits, c.backoff), c.valid);
  }
  // The caps are asked before a further attempt, so a count equal to its cap is already spent: 7
  // of 8 leaves room and 8 of 8 does not. In the last check only 1 of 8 is used, but the physical
  // cap of 1 is reached.
  const waterfall::AttemptLimits capped{1, 8, 4};
  EXPECT_TRUE(waterfall::within_attempt_caps(capped, 7, 0));
  EXPECT_FALSE(waterfall::within_attempt_caps(capped, 8, 0));
  EXPECT_FALSE(waterfall::within_attempt_caps(capped, 1, 1));
}

TEST(WaterfallRules, FirstByteBudget) {
  DeploymentWire r;
  r.time_to_first_byte_base_seconds = 2.0;
  r.time_to_first_byte_seconds_per_million_input_tokens = 10.0;
  // The rung's own values win over the 30s and 99.0 passed in: 2 + 10 * 0.5 million tokens = 7
  // seconds.
  EXPECT_DOUBLE_EQ(waterfall::delays::first_byte_budget(r, 30s, 99.0, 500'000), 7.0);
  // A negative token estimate adds nothing, so the base of 2 seconds remains instead of shrinking.
  EXPECT_DOUBLE_EQ(waterfall::delays::first_byte_budget(r, 30s, 99.0, -5), 2.0);
  DeploymentWire server_values;
  // With nothing set on the rung, the passed values apply: 30 + 4 * 1 = 34 seconds.
  EXPECT_DOUBLE_EQ(waterfall::delays::first_byte_budget(server_values, 30s, 4.0, 1'000'000), 34.0);
  DeploymentWire zero;
  zero.time_to_first_byte_base_seconds = 0.0;
  // The budget has a floor of one millisecond, and a NaN base ends there too, so the result is a
  // positive number in both cases.
  EXPECT_DOUBLE_EQ(waterfall::delays::first_byte_budget(zero, 30s, 0.0, 0), 0.001);
  zero.time_to_first_byte_base_seconds = std::nan("");
  EXPECT_DOUBLE_EQ(waterfall::delays::first_byte_budget(zero, 30s, 0.0, 0), 0.001);
}

// A seeded jitter source: the same draws every run.
waterfall::delays::Jitter seeded(std::uint64_t seed) {
  // The key is held by shared pointer because the returned function object may be copied; all
  // copies then move the same key forward instead of repeating each other's draws.
  auto key = std::make_shared<throttle_backoff::JitterKey>(throttle_backoff::JitterKey{seed, seed * 31 + 7});
  return [key](std::string_view text, std::uint32_t n) {
    double u = throttle_backoff::jitter_unit_keyed(text, n, *key);
    // Moves the key after each draw, since the same text and number under an unchanged key would
    // give the same value again.
    ++key->k0;
    return u;
  };
}

// Ignores its arguments and returns u, so a test can work out the exact wait. The value 1.0 gives
// the top of the range, which jitter_unit itself stays below.
waterfall::delays::Jitter fixed(double u) {
  return [u](std::string_view, std::uint32_t) { return u; };
}

struct DelayFixture {
  DeploymentWire rung;
  Failure failure = Failure::make(FailureClass::throttled, "slow down");
  std::optional<request_policy::Backoff> backoff;
  std::optional<throttle_backoff::ThrottleRedial> redial;

  // The result points into this fixture, so the fixture must outlive it and a copied fixture needs
  // its own call. Later changes to the fixture's members show through Inputs already made. The
  // defaults leave ample room: a 10 second budget, 100 seconds remaining and one attempt made.
  waterfall::delays::Inputs inputs(waterfall::delays::Jitter jitter) const {
    waterfall::delays::Inputs in;
    in.request_id = "req-1";
    in.rung = &rung;
    in.failure = &failure;
    in.backoff = &backoff;
    in.throttle_redial = &redial;
    in.budget_seconds = 10.0;
    in.remaining = 100s;
    in.attempt_count = 1;
    in.maximum_same_deployment_attempts = 4;
    in.jitter = std::move(jitter);
    return in;
  }
};

TEST(WaterfallRules, ThrottleRedialWithoutBackoffStaysInsideItsBounds) {
  DelayFixture f;
  f.rung.throttle_redial_budget = 8;
  f.redial = throttle_backoff::ThrottleRedial{8, 1000, 8000};
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    auto in = f.inputs(seeded(seed));
    // Five doublings of 1000 ms give 32000, which is cut to the 8000 ms maximum. Jitter then picks
    // from the upper half, which is where the bounds of 4 and 8 seconds come from.
    in.redials = 5;
    auto d = waterfall::delays::throttle_redial_delay(in);
    ASSERT_TRUE(d);
    EXPECT_GE(*d, 4s);
    EXPECT_LE(*d, 8s);
  }
  // Exact halves: u = 0 gives d/2, u = 1 gives d.
  auto in = f.inputs(fixed(0.0));
  // One redial already made doubles the base once, so d is 2000 ms.
  in.redials = 1;
  EXPECT_EQ(waterfall::delays::throttle_redial_delay(in), std::optional(waterfall::delays::Duration(1s)));
  in.jitter = fixed(1.0);
  EXPECT_EQ(waterfall::delays::throttle_redial_delay(in), std::optional(waterfall::delays::Duration(2s)));

  struct Case {
    const char* name;
    std::uint32_t rung_budget;
    std::uint32_t redials;
    FailureClass c;
    std::optional<std::uint32_t> retry_after;
    double budget_seconds;
    bool redial;
  };
  // The jitter of 0.5 gives three quarters of the delay. After five redials that is 6 seconds,
  // more than the budget of 3, so no redial is made. The smaller of the rung's budget and the
  // policy's attempts applies: 8 redials use up a policy of 8 even when the rung allows 20. A
  // retry-after of 8 seconds equals the 8000 ms maximum and is accepted, and 9 is refused rather
  // than cut down.
  const Case cases[] = {
      {"budget spent on the rung", 2, 2, FailureClass::throttled, std::nullopt, 10.0, false},
      {"rung budget zero", 0, 0, FailureClass::throttled, std::nullopt, 10.0, false},
      {"policy attempts spent", 20, 8, FailureClass::throttled, std::nullopt, 10.0, false},
      {"not throttled", 8, 0, FailureClass::timeout, std::nullopt, 10.0, false},
      {"wait beyond the first-byte budget", 8, 5, FailureClass::throttled, std::nullopt, 3.0, false},
      {"retry-after raises the wait", 8, 0, FailureClass::throttled, 8, 10.0, true},
      {"retry-after beyond max delay", 8, 0, FailureClass::throttled, 9, 10.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied for each row, so a changed class or retry-after does not leak into the next one.
    DelayFixture g = f;
    g.rung.throttle_redial_budget = c.rung_budget;
    g.failure.failure_class = c.c;
    g.failure.retry_after_seconds = c.retry_after;
    auto in = g.inputs(fixed(0.5));
    in.redials = c.redials;
    in.budget_seconds = c.budget_seconds;
    EXPECT_EQ(waterfall::delays::throttle_redial_delay(in).has_value(), c.redial);
  }
  // A doubling past 64 bits saturates at the policy's largest delay.
  DelayFixture many = f;
  many.rung.throttle_redial_budget = 64;
  many.redial = throttle_backoff::ThrottleRedial{64, std::numeric_limits<std::uint64_t>::max() / 2, 8000};
  auto far = many.inputs(fixed(0.5));
  // Forty doublings of half the 64-bit range would wrap without saturation, possibly to a tiny
  // wait. Held at 8000 ms, the jitter of 0.5 gives 6 seconds.
  far.redials = 40;
  EXPECT_EQ(waterfall::delays::throttle_redial_delay(far), std::optional(waterfall::delays::Duration(6s)));

  f.failure.retry_after_seconds = 8;
  auto raised = f.inputs(fixed(0.0));
  // The retry-after is a lower bound that jitter does not shorten: even with u = 0 the wait is the
  // full 8 seconds.
  EXPECT_EQ(waterfall::delays::throttle_redial_delay(raised), std::optional(waterfall::delays::Duration(8s)));
  // budget + wait must fit before the deadline.
  raised.remaining = 17s;
  // The budget of 10 plus the wait of 8 needs 18 seconds, one more than remains.
  EXPECT_FALSE(waterfall::delays::throttle_redial_delay(raised));
}

TEST(WaterfallRules, ThrottleRedialUsesTheBackoffFormulaWhenOneIsSet) {
  DelayFixture f;
  f.rung.throttle_redial_budget = 3;
  f.rung.throttle_redial = throttle_backoff::ThrottleRedial{3, 50'000, 60'000};  // not used
  f.backoff = request_policy::Backoff{request_policy::Backoff::Type::exponential, 1000, 8000, 2.0};
  auto in = f.inputs(fixed(0.0));
  in.redials = 2;
  // Two redials give 1000 * 2 * 2 = 4000 ms, and u = 0 takes half of it. The rung's 50-second base
  // would have given a far longer wait, so a mix-up of the two sources shows.
  EXPECT_EQ(waterfall::delays::throttle_redial_delay(in), std::optional(waterfall::delays::Duration(2s)));
  f.backoff = request_policy::Backoff{};
  f.failure.retry_after_seconds = 1;
  // A back-off of type none has no delay that could honour a retry-after, so even one second rules
  // the redial out.
  EXPECT_FALSE(waterfall::delays::throttle_redial_delay(f.inputs(fixed(0.0))));
}

TEST(WaterfallRules, BackoffDelay) {
  using Kind = waterfall::delays::Backoff::Kind;
  using request_policy::Backoff;
  // Delays are in milliseconds: base 1000, at most 60000, doubling each time.
  const Backoff exponential{Backoff::Type::exponential, 1000, 60000, 2.0};
  struct Case {
    const char* name;
    std::optional<Backoff> backoff;
    bool retryable;
    // Attempts already made on this deployment, the first one included, so 1 means no doubling
    // yet. The redial count above starts at 0 instead, and there 1 already doubles.
    std::uint32_t same;
    std::optional<std::uint32_t> retry_after;
    std::chrono::seconds remaining;
    double u;
    // The kind not_computed means no back-off applies to this failure at all; unavailable means
    // one applies but no wait is allowed. The wait is zero in both, so callers must look at the
    // kind.
    Kind kind;
    waterfall::delays::Duration wait;
  };
  // The first retry waits half of 1000 ms at u = 0, and the third has d = 1000 * 2 * 2 and waits
  // all 4 seconds at u = 1. Budget plus wait must be strictly below the time remaining: 10 + 60
  // does not fit into 70, and 10 + 0 does not fit into 10. A retry-after of 61 seconds passes the
  // 60000 ms maximum and is refused although 1000 seconds remain.
  const Case cases[] = {
      {"no back-off", std::nullopt, true, 1, std::nullopt, 100s, 0, Kind::not_computed, 0s},
      {"not retryable", exponential, false, 1, std::nullopt, 100s, 0, Kind::not_computed, 0s},
      {"same-deployment cap reached", exponential, true, 4, std::nullopt, 100s, 0, Kind::not_computed, 0s},
      {"none, no retry-after", Backoff{}, true, 1, std::nullopt, 100s, 0, Kind::wait, 0s},
      {"none, remaining equals budget", Backoff{}, true, 1, std::nullopt, 10s, 0, Kind::unavailable, 0s},
      {"none with retry-after", Backoff{}, true, 1, 1, 100s, 0, Kind::unavailable, 0s},
      {"exponential first retry", exponential, true, 1, std::nullopt, 100s, 0, Kind::wait, 500ms},
      {"exponential third retry, full jitter", exponential, true, 3, std::nullopt, 100s, 1, Kind::wait, 4s},
      {"retry-after 60 at max 60000", exponential, true, 1, 60, 100s, 0, Kind::wait, 60s},
      {"retry-after 60 does not fit", exponential, true, 1, 60, 70s, 0, Kind::unavailable, 0s},
      {"retry-after 61", exponential, true, 1, 61, 1000s, 0, Kind::unavailable, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DelayFixture f;
    f.backoff = c.backoff;
    f.failure.retryable_same_deployment = c.retryable;
    f.failure.retry_after_seconds = c.retry_after;
    auto in = f.inputs(fixed(c.u));
    // The fixture's cap is 4, so the row with 4 attempts has none left.
    in.same_deployment_attempts = c.same;
    in.remaining = c.remaining;
    auto got = waterfall::delays::backoff_delay(in);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.wait, c.wait);
  }
}

TEST(WaterfallRules, ThrottledRetryAfterFolding) {
  Failure t = Failure::make(FailureClass::throttled, "t");
  t.retry_after_seconds = 5;
  // Folding keeps the longer wait: 5 rises to 30, 40 stays above 30, and an unset value takes the
  // new one.
  waterfall::delays::fold_throttled_retry_after(t, 30);
  EXPECT_EQ(t.retry_after_seconds, 30u);
  t.retry_after_seconds = 40;
  waterfall::delays::fold_throttled_retry_after(t, 30);
  EXPECT_EQ(t.retry_after_seconds, 40u);
  t.retry_after_seconds.reset();
  waterfall::delays::fold_throttled_retry_after(t, 20);
  EXPECT_EQ(t.retry_after_seconds, 20u);
  Failure other = Failure::make(FailureClass::timeout, "t");
  // Only a throttled failure takes the value; a timeout keeps its retry-after unset.
  waterfall::delays::fold_throttled_retry_after(other, 20);
  EXPECT_FALSE(other.retry_after_seconds);
}

TEST(WaterfallRules, JitterIsKeyedAndChangesFromCallToCall) {
  const throttle_backoff::JitterKey key{1, 2};
  double a = throttle_backoff::jitter_unit_keyed("req", 3, key);
  // The same text, number and key repeat the draw exactly, while changing the number or the key
  // changes it.
  EXPECT_EQ(a, throttle_backoff::jitter_unit_keyed("req", 3, key));
  EXPECT_NE(a, throttle_backoff::jitter_unit_keyed("req", 4, key));
  EXPECT_NE(a, throttle_backoff::jitter_unit_keyed("req", 3, {2, 2}));
  double sum = 0;
  for (std::uint32_t i = 0; i < 64; ++i) {
    double u = throttle_backoff::jitter_unit("req", 3);
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
    sum += u;
  }
  // Under a fresh key per call the draws are not all the same value.
  EXPECT_NE(throttle_backoff::jitter_unit("req", 3), throttle_backoff::jitter_unit("req", 3));
  // For draws spread evenly over 0 to 1 the sum of 64 is around 32. The limits are far from that
  // on both sides, so random keys should not make the test flaky, while draws stuck near either
  // end would still fail.
  EXPECT_GT(sum, 8.0);
  EXPECT_LT(sum, 56.0);
}

}  // namespace

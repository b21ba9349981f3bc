// The ladder walk against a scripted control plane and scripted attempts:
// the "start_attempt", "settle" and "tool_search_round" calls in order, the
// caps, fail-over, redial, repair, tool-search rounds and what the route is
// handed.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include <boost/json/parse.hpp>

#include "metrics/metrics.h"
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "dialects/readers.h"
#include "guardrails/input/decision.h"
#include "net/waterfall_support.h"
#include "jsonio/budget.h"
#include "test_budget.h"
#include "jsonio/reader.h"
#include "waterfall/search_round/negotiate.h"
#include "waterfall/walk/acquire.h"
#include "waterfall/walk/exchange.h"
#include "waterfall/walk/guarded.h"

namespace {

using boost::asio::awaitable;
using errors::Failure;
using errors::FailureClass;
using errors::PublicError;
using testing_support::PlaneCall;
using testing_support::ScriptedPlane;
using deployment_wire::DeploymentWire;
using namespace std::chrono_literals;
namespace attempt = waterfall::attempt;

// What one attempt was started with. Comparing these entries shows how the walk moved between
// rungs.
struct Ran {
  std::size_t depth;
  bool repair;
  std::string rung_key;  // the rung's idempotency key, to tell overrides apart
  std::uint64_t charged = 0;  // what the request's account held as the attempt began
};

using testing_support::TestBudget;

// Attempts and inspections answer from a script, in order.
class ScriptedSteps final : public waterfall::LadderSteps {
 public:
  // Taken from the front, one for each attempt. When it is empty the attempt hangs instead of
  // failing, which some tests rely on.
  std::deque<attempt::AttemptOutcome> outcomes;
  // Taken from the front, one for each inspection. When it is empty the output passes.
  std::deque<std::optional<Failure>> verdicts;
  std::vector<Ran> ran;
  std::vector<std::vector<events::Event>> inspected;
  // Set only by the test that measures charges; otherwise each attempt records a charge of 0.
  const TestBudget* budget = nullptr;

  // waterfall::LadderSteps
  awaitable<attempt::AttemptOutcome> run_attempt(const waterfall::AttemptContext&, settlement::AttemptGuard&,
                                                 const DeploymentWire& rung, std::optional<boost::json::value>&,
                                                 const std::vector<tool_search::ToolSearchRound>&,
                                                 std::size_t depth, bool reasoning_repair) override {
    // Recorded before the script is consulted, so an attempt that goes on to hang is counted too.
    ran.push_back({depth, reasoning_repair, rung.idempotency_key,
                   budget != nullptr ? budget->held() : 0});
    if (outcomes.empty()) {
      // A provider that never answers.
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(boost::asio::use_awaitable);
    }
    // Moved out, not copied, because a committed outcome owns its attempt through a unique_ptr.
    attempt::AttemptOutcome next = std::move(outcomes.front());
    outcomes.pop_front();
    co_return next;
  }
  awaitable<std::optional<Failure>> inspect_outward(const waterfall::AttemptContext&,
                                                    const std::vector<tool_search::ToolSearchRound>&,
                                                    const std::vector<events::Event>& events) override {
    // Recorded before the verdict is chosen, so blocked output is listed too.
    inspected.push_back(events);
    std::optional<Failure> verdict;
    if (!verdicts.empty()) {
      verdict = verdicts.front();
      verdicts.pop_front();
    }
    co_return verdict;
  }
};

// Sets just the key, which is enough to tell which rung an attempt ran on.
DeploymentWire rung(std::string key) {
  DeploymentWire r;
  r.idempotency_key = std::move(key);
  return r;
}

// A bare failure, without usage or events. Tests that need either one set it on the result.
attempt::Failed failed(Failure f) { return attempt::Failed{std::nullopt, std::move(f), {}, {}, false, false, false}; }

// Overwrites both flags after make, so a test states the retry behaviour itself and does not
// depend on what the class brings with it.
Failure failure(FailureClass c, bool failover = false, bool same = false) {
  Failure f = Failure::make(c, "upstream said no");
  f.failover_eligible = failover;
  f.retryable_same_deployment = same;
  return f;
}

// Enough to end the walk with a winner; the tests look at little more than its kind and its
// rounds.
attempt::Committed committed() { return attempt::Committed{std::make_unique<waterfall::CommittedAttempt>()}; }

// Builds the exact argument expected of a "start_attempt" call. It is compared as text, so the
// order of the members counts. The depth is a string because the first exchange sends null, there
// being no rung yet.
std::string start(int ordinal, const char* depth, const char* marks, const char* failure = "null") {
  return std::string(R"({"request_id":"r1","raw_key":"sk-1","attempt_ordinal":)") + std::to_string(ordinal) +
         R"(,"current_depth":)" + depth + "," + marks + R"(,"failure":)" + failure + "}";
}
// A fragment without braces, pasted into the middle of the object that start builds.
constexpr const char* kNoMarks = R"("throttle_backoff":false,"tool_search_round":false,"reasoning_repair":false)";
// The text expected for failure(FailureClass::provider_internal, true): failover_eligible is true,
// the same-deployment flag is false, and details that were not set are sent as null.
constexpr const char* kFailureNoFailover =
    R"({"failure_class":"provider_internal","safe_message":"upstream said no","retryable_same_deployment":false,)"
    R"("failover_eligible":true,"rejected_parameter":null,"provider_detail":null,"customer_owned":false,)"
    R"("refusal_reason":null,"retry_after_seconds":null})";

// The control plane's reply that opens an attempt on the rung at the given depth.
std::string reserve(const char* id, int depth) {
  return std::string(R"({"attempt_id":")") + id + R"(","route_depth":)" + std::to_string(depth) + "}";
}

// One settle argument, reduced to what the walk decides.
struct Settled {
  // The last two stay empty when the call carries no failure, which is how a completed attempt
  // appears.
  std::string attempt_id, outcome, failure_class, safe_message;
  bool finalize;
  // Lets a test compare the whole list of settlements at once, so an extra or missing one fails it
  // as well.
  bool operator==(const Settled&) const = default;
};
// Reduces each "settle" call in the order received. A missing id, outcome or finalize field makes
// the conversion throw, so a malformed call cannot pass unnoticed.
std::vector<Settled> settles(const ScriptedPlane& plane) {
  std::vector<Settled> out;
  for (const PlaneCall& c : plane.calls_of("settle")) {
    auto v = boost::json::parse(c.argument).as_object();
    Settled s{std::string(v["attempt_id"].as_string()), std::string(v["outcome"].as_string()), "", "",
              v["finalize"].as_bool()};
    // The failure is null for an attempt that completed, so it is read only when it is an object.
    if (v["failure"].is_object()) {
      s.failure_class = v["failure"].as_object()["failure_class"].as_string();
      s.safe_message = v["failure"].as_object()["safe_message"].as_string();
    }
    out.push_back(s);
  }
  return out;
}

// Returns the raw arguments, so that tests can check them as exact text.
std::vector<std::string> starts(const ScriptedPlane& plane) {
  std::vector<std::string> out;
  for (const PlaneCall& c : plane.calls_of("start_attempt")) out.push_back(c.argument);
  return out;
}

struct Fixture : testing_support::LadderFixture {
  ScriptedSteps steps;

  Fixture() {
    ctx.raw_key = "sk-1";
    // Two rungs, at depths 0 and 1, whose keys show up again in Ran::rung_key.
    ctx.route = {rung("k0"), rung("k1")};
    // No cap on a single rung, four attempts in total and two on the same deployment. Tests that
    // are about a cap replace these.
    ctx.limits = {std::nullopt, 4, 2};
    // Far enough ahead that scripted attempts end the walk long before the deadline does.
    ctx.request_deadline = waterfall::Clock::now() + 60s;
    ctx.first_byte_timeout = 1s;
    ctx.first_token_timeout = 1s;
  }

  // The guard outlives the walk, as the route keeps it for a committed
  // attempt.
  std::optional<settlement::AttemptGuard> held;

  // Runs the ladder to its end with a new guard, which stays in the fixture so that a winning
  // attempt is not settled just because the walk returned.
  waterfall::Won walk() {
    held.emplace(guard());
    return rt.run([&]() { return waterfall::acquire_attempt(ctx, *held, steps); });
  }
};

// Throws when the walk won an attempt, so a test that expects an error fails at this point.
const PublicError& error_of(const waterfall::Won& won) { return std::get<PublicError>(won); }

// The second exchange reports where the walk stands: ordinal 1, current depth 0 and the failure
// that ended a1. The control plane then answers with depth 1.
TEST(WaterfallWalk, FailsOverAfterAProviderErrorAndCommitsOnTheNextRung) {
  Fixture f;
  f.plane.reply("start_attempt", reserve("a1", 0));
  f.plane.reply("start_attempt", reserve("a2", 1));
  f.steps.outcomes.push_back(failed(failure(FailureClass::provider_internal, true)));
  f.steps.outcomes.push_back(committed());
  // The counter is shared by the whole process, so the test compares it before and after and does
  // not expect a fixed value.
  const auto retries = metrics::METRICS.open_retries.load();

  waterfall::Won won = f.walk();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<waterfall::CommittedAttempt>>(won));
  EXPECT_EQ(starts(f.plane), (std::vector<std::string>{start(0, "null", kNoMarks),
                                                       start(1, "0", kNoMarks, kFailureNoFailover)}));
  // a1 is settled without finalize because the request goes on. a2 is not listed: a committed
  // attempt stays open until its stream is done.
  EXPECT_EQ(settles(f.plane),
            (std::vector<Settled>{{"a1", "failed", "provider_internal", "upstream said no", false}}));
  EXPECT_EQ(f.steps.ran.size(), 2u);
  EXPECT_EQ(f.steps.ran[1].depth, 1u);
  // Moving on to another rung is not counted as a retry. The cap test below shows that repeating
  // the same rung is.
  EXPECT_EQ(metrics::METRICS.open_retries.load(), retries);
}

// A total of 9 is outside what the walk accepts, whereas 3 and 4 are used elsewhere. No attempt
// has been opened, so the request is abandoned and nothing is settled.
TEST(WaterfallWalk, RetryPolicyOutsideItsBoundsAbandonsBeforeAnyExchange) {
  Fixture f;
  f.ctx.limits.maximum_total_attempts = 9;
  EXPECT_EQ(error_of(f.walk()), PublicError::internal_error());
  // Compares the complete list of calls, which also shows that "start_attempt" was never sent.
  EXPECT_EQ(f.plane.calls(),
            (std::vector<PlaneCall>{{"abandon", R"({"request_id":"r1","failure":{"failure_class":"internal",)"
                                                R"("safe_message":"gateway retry policy contract failed"}})"}}));
}

// The reply decides how the request is closed. If the walk can tell which attempt was opened, it
// settles that one; otherwise it abandons the request. In each row the client sees the same
// internal error.
TEST(WaterfallWalk, ExchangeRepliesThatEndTheRequest) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    const char* method;  // the call that follows, if any
    const char* message;
  };
  // With a repeated "attempt_id" the last one counts, so "a" followed by "a1" settles a1. A reply
  // marked exhausted opened nothing, so it is abandoned even though it names a1. Depth 2 is
  // outside the two-rung route. After a bridge failure no further call is made.
  const Case cases[] = {
      {"empty object", "{}", "abandon", "gateway attempt wire contract failed"},
      // A reply that opened an attempt the walk cannot run settles it; one
      // that names none abandons the request.
      {"unreadable, naming its attempt", R"({"attempt_id":"a","attempt_id":"a1"})", "settle",
       "gateway attempt wire contract failed"},
      {"a host's NaN, naming its attempt", R"({"attempt_id":"a1","route_depth":NaN})", "settle",
       "gateway attempt wire contract failed"},
      {"an attempt without a depth", R"({"attempt_id":"a1"})", "settle", "gateway attempt wire contract failed"},
      {"unreadable, naming none", R"({"route_depth":NaN})", "abandon", "gateway attempt wire contract failed"},
      {"unreadable and exhausted", R"({"exhausted":true,"attempt_id":"a1","failure":NaN})", "abandon",
       "gateway attempt wire contract failed"},
      {"depth outside the route", reserve("a1", 2), "settle", "gateway attempt wire contract failed"},
      {"bridge failure", std::nullopt, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.plane.reply("start_attempt", c.reply);
    EXPECT_EQ(error_of(f.walk()), PublicError::internal_error());
    auto calls = f.plane.calls();
    // One call for the exchange itself, plus one more where the row names a follow-up.
    ASSERT_EQ(calls.size(), c.method ? 2u : 1u);
    if (c.method) {
      EXPECT_EQ(calls[1].method, c.method);
      EXPECT_NE(calls[1].argument.find(c.message), std::string::npos);
      if (std::string_view(c.method) == "settle") {
        EXPECT_NE(calls[1].argument.find(R"("attempt_id":"a1")"), std::string::npos) << calls[1].argument;
      }
    }
  }
}

// A rung with a failover_only_on list may be used only after a failure that the list names, and
// the walk checks this itself when the control plane reserves such a rung.
TEST(WaterfallWalk, FailoverOnlyRungFollowsItsRules) {
  {
    Fixture f;
    // An empty list admits no failure, and here there has been none in any case, so the
    // reservation at depth 0 breaks the rule. The attempt is settled as final without being run.
    f.ctx.route[0].failover_only_on = std::vector<std::string>{};
    f.plane.reply("start_attempt", reserve("a1", 0));
    EXPECT_EQ(error_of(f.walk()), PublicError::internal_error());
    EXPECT_EQ(settles(f.plane),
              (std::vector<Settled>{{"a1", "failed", "internal",
                                     "gateway attempt wire contract failed: failover-only rung reserved outside its rules",
                                     true}}));
  }
  {
    Fixture f;
    // The attempt at depth 0 fails with a timeout, which this list names, so the rung at depth 1
    // may run and win.
    f.ctx.route[1].failover_only_on = std::vector<std::string>{"timeout"};
    f.plane.reply("start_attempt", reserve("a1", 0));
    f.plane.reply("start_attempt", reserve("a2", 1));
    f.steps.outcomes.push_back(failed(failure(FailureClass::timeout, true)));
    f.steps.outcomes.push_back(committed());
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<waterfall::CommittedAttempt>>(f.walk()));
  }
}

// The wait is the largest one seen during the request: the first attempt asked for 20 s and the
// final reply for 2 s, so the client is told 20. A client sent back after 2 s could meet the first
// throttle again.
TEST(WaterfallWalk, ExhaustedLadderAnswersTheLargestThrottledWaitAndUnbilledMark) {
  Fixture f;
  Failure throttled = failure(FailureClass::throttled, true);
  throttled.retry_after_seconds = 20;
  f.plane.reply("start_attempt", reserve("a1", 0));
  // This reply ends the ladder. Its failure and its known_unbilled mark both go into the client's
  // error.
  f.plane.reply("start_attempt",
                R"({"exhausted":true,"known_unbilled":true,"failure":{"failure_class":"throttled",)"
                R"("safe_message":"busy","retry_after_seconds":2}})");
  f.steps.outcomes.push_back(failed(throttled));
  PublicError e = error_of(f.walk());
  EXPECT_EQ(e.retry_after_seconds, 20u);
  EXPECT_TRUE(e.known_unbilled);
  EXPECT_EQ(e.status_code, 429);
}

// The exhausted mark wins over the attempt id and depth beside it, so no attempt is taken as
// opened and nothing is settled. Without a failure in the reply, the default one is answered.
TEST(WaterfallWalk, ExhaustedFirstReplyAnswersTheDefaultFailure) {
  Fixture f;
  f.plane.reply("start_attempt", R"({"exhausted":true,"attempt_id":"a","route_depth":0})");
  PublicError e = error_of(f.walk());
  EXPECT_EQ(e, waterfall::public_error_of(waterfall::exhausted_default_failure()));
  EXPECT_TRUE(settles(f.plane).empty());
}

// Each failure may be retried on the same deployment, so only the total of three stops the walk.
TEST(WaterfallWalk, TotalAttemptCapEndsWithTheLastFailure) {
  Fixture f;
  // The same-deployment limit is raised to 4 so that the total of 3 is reached first.
  f.ctx.limits = {std::nullopt, 3, 4};
  for (const char* id : {"a1", "a2", "a3"}) f.plane.reply("start_attempt", reserve(id, 0));
  for (int i = 0; i < 3; ++i) f.steps.outcomes.push_back(failed(failure(FailureClass::transport, false, true)));
  const auto retries = metrics::METRICS.open_retries.load();
  PublicError e = error_of(f.walk());
  // The scripted failures carry the same-deployment flag and this one does not. They compare equal
  // because the flag is not part of the client's error.
  EXPECT_EQ(e, waterfall::public_error_of(failure(FailureClass::transport)));
  EXPECT_EQ(starts(f.plane).size(), 3u);
  auto s = settles(f.plane);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_FALSE(s[1].finalize);
  // Only the attempt that uses up the total is settled as final; the one before it still had a
  // successor.
  EXPECT_TRUE(s[2].finalize);
  // Three attempts on one rung are two retries: the first attempt is not counted.
  EXPECT_EQ(metrics::METRICS.open_retries.load(), retries + 2);
}

// With at most one attempt on a rung, the control plane's second reservation at depth 0 is over
// the cap. The walk settles a2 as an internal failure and does not run it.
TEST(WaterfallWalk, PhysicalCapRefusesASecondReservationOnTheSameRung) {
  Fixture f;
  f.ctx.limits = {1, 4, 2};
  f.plane.reply("start_attempt", reserve("a1", 0));
  f.plane.reply("start_attempt", reserve("a2", 0));
  // A single outcome is scripted. If a2 were run, it would find the script empty and hang.
  f.steps.outcomes.push_back(failed(failure(FailureClass::provider_internal, true)));
  EXPECT_EQ(error_of(f.walk()), PublicError::internal_error());
  EXPECT_EQ(settles(f.plane),
            (std::vector<Settled>{{"a1", "failed", "provider_internal", "upstream said no", false},
                                  {"a2", "failed", "internal", "gateway reserved beyond the request attempt budget",
                                   true}}));
}

// The scripted failure has both retry flags off, so the second attempt comes from the throttle
// redial and not from the usual retry rules.
TEST(WaterfallWalk, ThrottleRedialMarksTheNextExchange) {
  Fixture f;
  f.ctx.throttle_redial = throttle_backoff::ThrottleRedial{2, 2, 4};
  // The rung's own budget allows a single redial, which is the one used here.
  f.ctx.route[0].throttle_redial_budget = 1;
  f.plane.reply("start_attempt", reserve("a1", 0));
  f.plane.reply("start_attempt", reserve("a2", 0));
  f.steps.outcomes.push_back(failed(failure(FailureClass::throttled)));
  f.steps.outcomes.push_back(committed());
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<waterfall::CommittedAttempt>>(f.walk()));
  auto s = starts(f.plane);
  ASSERT_EQ(s.size(), 2u);
  // The mark tells the control plane that this exchange repeats a throttled rung, and the failure
  // beside it says why.
  EXPECT_NE(s[1].find(R"("throttle_backoff":true)"), std::string::npos);
  EXPECT_NE(s[1].find(R"("failure":{"failure_class":"throttled")"), std::string::npos);
  EXPECT_EQ(settles(f.plane), (std::vector<Settled>{{"a1", "failed", "throttled", "upstream said no", false}}));
}

// A repair runs the same rung again although its failure permits neither a retry nor a fail-over.
TEST(WaterfallWalk, RepairRepeatsTheRungWithTheRepairMark) {
  Fixture f;
  f.plane.reply("start_attempt", reserve("a1", 0));
  f.plane.reply("start_attempt", reserve("a2", 0));
  f.steps.outcomes.push_back(attempt::Repair{std::nullopt, failure(FailureClass::invalid_request), {}});
  f.steps.outcomes.push_back(committed());
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<waterfall::CommittedAttempt>>(f.walk()));
  auto s = starts(f.plane);
  ASSERT_EQ(s.size(), 2u);
  // The failure is null here, unlike after a fail-over: the next exchange carries the repair mark
  // and does not report the error that led to it.
  EXPECT_EQ(s[1], start(1, "0", R"("throttle_backoff":false,"tool_search_round":false,"reasoning_repair":true)"));
  // The mark reaches the attempt as well as the control plane, and the first attempt ran without
  // it.
  EXPECT_TRUE(f.steps.ran[1].repair);
  EXPECT_FALSE(f.steps.ran[0].repair);
}

// When nothing is left to try, an empty completion is served as an empty answer and not turned
// into an error, while its account still records the failure.
TEST(WaterfallWalk, EmptyCompletionWithoutSuccessorIsServedWithItsAccountOwed) {
  Fixture f;
  f.ctx.route.resize(1);
  // One rung and one attempt on it leave neither a retry nor a fail-over.
  f.ctx.limits.maximum_same_deployment_attempts = 1;
  f.plane.reply("start_attempt", reserve("a1", 0));
  events::Usage usage;
  usage.output_tokens = 0;
  attempt::Failed empty = failed(Failure::empty_completion());
  empty.usage = usage;
  f.steps.outcomes.push_back(std::move(empty));
  waterfall::Won won = f.walk();
  auto& settled = std::get<waterfall::SettledAttempt>(won);
  EXPECT_TRUE(settled.empty_completion);
  // The answer is built by the walk from the usage and a turn end, since the failed attempt had no
  // events of its own.
  EXPECT_EQ(settled.events, (std::vector<events::Event>{events::Event(events::Event::Usage{usage}),
                                                        events::Event(events::Event::Completed{})}));
  // Even an answer without output goes through the inspection before it is served.
  EXPECT_EQ(f.steps.inspected.size(), 1u);
  // The route settles it finally with the answer it renders.
  EXPECT_TRUE(settles(f.plane).empty());
  EXPECT_EQ(settled.account.outcome, "failed");
  ASSERT_TRUE(settled.account.failure);
  EXPECT_EQ(settled.account.failure->failure_class, FailureClass::empty_completion);
  EXPECT_EQ(settled.account.usage, std::optional<events::Usage>(usage));
}

// An attempt cut off after some output, with no successor allowed, is served as far as it got,
// unless the inspection blocks it.
TEST(WaterfallWalk, PartialOutputIsInspectedBeforeItIsServed) {
  const std::vector<events::Event> partial = {events::Event(events::Event::TextDelta{"hel"})};
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked);
    Fixture f;
    f.ctx.route.resize(1);
    f.plane.reply("start_attempt", reserve("a1", 0));
    // Both retry flags are off, so the walk has to decide what to do with the partial output
    // straight away.
    attempt::Failed cut = failed(failure(FailureClass::transport));
    cut.events = partial;
    f.steps.outcomes.push_back(std::move(cut));
    if (blocked) {
      // With no verdict in the script the output passes, so the unblocked run needs no entry.
      f.steps.verdicts.push_back(Failure::make(FailureClass::guardrail, "The request was blocked by a gateway guardrail."));
    }
    waterfall::Won won = f.walk();
    EXPECT_EQ(f.steps.inspected, (std::vector<std::vector<events::Event>>{partial}));
    if (blocked) {
      // The status depends on the failure's class and not on its message, so any text will do for
      // the comparison.
      EXPECT_EQ(error_of(won).status_code, errors::Failure::make(FailureClass::guardrail, "x").public_error().status_code);
      // The settlement names the guardrail and not the transport failure that cut the stream,
      // because the block is what the client is told about.
      EXPECT_EQ(settles(f.plane)[0].failure_class, "guardrail");
    } else {
      const auto& settled = std::get<waterfall::SettledAttempt>(won);
      EXPECT_EQ(settled.events, partial);
      // Owed, for the route to settle with the answer it renders.
      EXPECT_TRUE(settles(f.plane).empty());
      ASSERT_TRUE(settled.account.failure);
      EXPECT_EQ(settled.account.failure->failure_class, FailureClass::transport);
    }
  }
}

// The failure allows fail-over and a second rung is there, but the walk does not go on once the
// control plane has not accepted the settlement of a1. There is no second exchange.
TEST(WaterfallWalk, RefusedSettleEndsTheRequest) {
  Fixture f;
  f.plane.reply("start_attempt", reserve("a1", 0));
  f.plane.fail("settle", 4);
  f.steps.outcomes.push_back(failed(failure(FailureClass::provider_internal, true)));
  EXPECT_EQ(error_of(f.walk()), PublicError::internal_error());
  EXPECT_EQ(starts(f.plane).size(), 1u);
}

// The rung that the control plane sends back with a search round. Its key "replaced" differs from
// "k0" and "k1", so an attempt that ran on it can be recognised.
const std::string kWire =
    R"({"provider":"p","deployment_id":"d","dialect":"openai_compatible","url":"https://api.example.com/v1",)"
    R"("headers":{},"timeout_seconds":30,"idempotency_key":"replaced"})";

// The arguments are deliberately broken JSON. They have to travel as a plain string, so the walk
// must not try to parse them.
attempt::WithheldToolSearch withheld() {
  return attempt::WithheldToolSearch{std::nullopt, {{"c1", "search", "{not json", 0}}, {"search"}};
}

// Two attempts in a row end in a withheld search call. After each one the walk settles it, fetches
// a round, and runs the same depth again on the rung that came back with the round.
TEST(WaterfallWalk, ToolSearchRoundsRunTheReplacementRungAndTravelWithTheWinner) {
  Fixture f;
  // The last number is the count of rounds allowed. Two are used here.
  f.ctx.tool_search = tool_search::ToolSearchAdmission{"search", 0, "", 3};
  f.plane.reply("start_attempt", reserve("a1", 0));
  f.plane.reply("start_attempt", reserve("a2", 0));
  f.plane.reply("start_attempt", reserve("a3", 0));
  // The first reply brings two rounds and the second brings one. They add up, so the winner below
  // carries three.
  f.plane.reply("tool_search_round", R"({"rounds":[{"call_id":"c1"},{"call_id":"c2"}],"wire":)" + kWire + "}");
  f.plane.reply("tool_search_round", R"({"rounds":[{"call_id":"c3"}],"wire":)" + kWire + "}");
  f.steps.outcomes.push_back(withheld());
  f.steps.outcomes.push_back(withheld());
  f.steps.outcomes.push_back(committed());
  const auto retries = metrics::METRICS.open_retries.load();

  waterfall::Won won = f.walk();
  auto& winner = std::get<std::unique_ptr<waterfall::CommittedAttempt>>(won);
  EXPECT_EQ(winner->rounds.size(), 3u);
  auto rounds = f.plane.calls_of("tool_search_round");
  ASSERT_EQ(rounds.size(), 2u);
  // The broken arguments arrive as an escaped string, and the round counter starts at 1.
  EXPECT_EQ(rounds[0].argument,
            R"({"request_id":"r1","route_depth":0,"round":1,"calls":[{"call_id":"c1","name":"search",)"
            R"("arguments":"{not json"}],"usage":null})");
  // The route still has "k0" at depth 0, so this key shows that the replacement was used.
  EXPECT_EQ(f.steps.ran[1].rung_key, "replaced");
  EXPECT_NE(starts(f.plane)[1].find(R"("current_depth":0,"throttle_backoff":false,"tool_search_round":true)"),
            std::string::npos);
  // Asking for a search is a normal end for an attempt, so both are settled as completed. Neither
  // is final, as the request continues.
  EXPECT_EQ(settles(f.plane), (std::vector<Settled>{{"a1", "completed", "", "", false},
                                                    {"a2", "completed", "", "", false}}));
  for (const PlaneCall& c : f.plane.calls_of("settle")) {
    EXPECT_EQ(c.argument.find("tool_search_requests"), std::string::npos);
  }
  // A search round repeats the depth but is not counted as a retry.
  EXPECT_EQ(metrics::METRICS.open_retries.load(), retries);
}

// Both limits are checked before the control plane is asked for a round, so no "tool_search_round"
// call is made and the withheld attempt is settled as final.
TEST(WaterfallWalk, ToolSearchWithoutBudgetOrAttemptsFails) {
  struct Case {
    const char* name;
    std::uint32_t max_rounds;
    std::uint32_t max_total;
    const char* message;
    std::uint16_t status;
  };
  // With no rounds allowed the answer is a 500. With three rounds allowed but a single attempt in
  // total, there is no attempt left to use the results, and the client gets a 400 that says which
  // limits to raise.
  const Case cases[] = {
      {"no rounds allowed", 0, 4, "gateway tool search round budget exhausted", 500},
      {"attempts spent", 3, 1,
       "The request exhausted gateway.retry attempt limits before producing an answer. Increase the limits and resend.",
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.ctx.tool_search = tool_search::ToolSearchAdmission{"search", 0, "", c.max_rounds};
    f.ctx.limits.maximum_total_attempts = c.max_total;
    f.plane.reply("start_attempt", reserve("a1", 0));
    f.steps.outcomes.push_back(withheld());
    EXPECT_EQ(error_of(f.walk()).status_code, c.status);
    auto s = settles(f.plane);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].safe_message, c.message);
    EXPECT_TRUE(s[0].finalize);
    EXPECT_TRUE(f.plane.calls_of("tool_search_round").empty());
  }
}

// A round's replacement rung is as large as what the host put in it (a
// pass-through host: the client's body): it is charged to the request's
// account as it is read and for as long as the walk keeps it, and one the
// account cannot hold fails the attempt as the gateway's own 503.
TEST(WaterfallWalk, ARoundsRungIsChargedToTheRequestsAccount) {
  // An array of 20,001 zeros, about 40 kB as text, which makes the payload by far the largest part
  // of the rung.
  std::string items = "[0";
  for (int i = 0; i < 20'000; ++i) items += ",0";
  items += "]";
  // Cuts the closing brace off kWire, so that the payload can be added as one more member before
  // the object is closed again.
  const std::string wire = kWire.substr(0, kWire.size() - 1) + R"(,"upstream_payload":)" + items + "}";
  const std::string reply = R"({"rounds":[{"call_id":"c1"}],"wire":)" + wire + "}";
  // The size of the parsed tree, which differs from the length of its text. The two are charged
  // separately, so the limits below are built from both.
  const auto payload_bytes = jsonio::tree_bytes(*jsonio::parse(items));
  struct Case {
    const char* name;
    std::uint64_t limit;
    bool served;
  };
  // The first limit holds several trees beside the text. The second has room for the text twice
  // but for only half a tree, so reading the rung fails. The third is half the length of the
  // reply, so the text itself is already too large.
  const Case cases[] = {
      {"held", 4 * payload_bytes + reply.size() * 2, true},
      // The text fits, its rung does not.
      {"past the account", payload_bytes / 2 + reply.size() * 2, false},
      {"not even its text", reply.size() / 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    TestBudget budget(c.limit);
    // The walk charges this budget and the steps read it, so an attempt can record how much was
    // held at the moment it began.
    f.ctx.budget = &budget;
    f.steps.budget = &budget;
    f.ctx.tool_search = tool_search::ToolSearchAdmission{"search", 0, "", 3};
    f.plane.reply("start_attempt", reserve("a1", 0));
    f.plane.reply("start_attempt", reserve("a2", 0));
    f.plane.reply("tool_search_round", reply);
    f.steps.outcomes.push_back(withheld());
    f.steps.outcomes.push_back(committed());
    waterfall::Won won = f.walk();
    auto s = settles(f.plane);
    if (c.served) {
      ASSERT_TRUE(std::holds_alternative<std::unique_ptr<waterfall::CommittedAttempt>>(won));
      ASSERT_EQ(f.steps.ran.size(), 2u);
      EXPECT_EQ(f.steps.ran[1].rung_key, "replaced");
      // The replacement's payload is still charged when the attempt using it starts, and not just
      // while the reply is being read.
      EXPECT_GE(f.steps.ran[1].charged, payload_bytes);
      EXPECT_EQ(std::get<std::unique_ptr<waterfall::CommittedAttempt>>(won)->rounds.size(), 1u);
    } else {
      EXPECT_EQ(error_of(won), Failure::over_budget().public_error());
      EXPECT_EQ(error_of(won).status_code, 503);
      // The replacement never ran: the one attempt listed is the one that asked for the search.
      EXPECT_EQ(f.steps.ran.size(), 1u);
      ASSERT_EQ(s.size(), 1u);
      // The failure is put on a1, the attempt still open when the round came back, and it is final
      // because the request ends there.
      EXPECT_EQ((Settled{"a1", "failed", "unavailable", Failure::over_budget().safe_message, true}), s[0]);
    }
    // The walk gave back all it charged.
    EXPECT_EQ(budget.held(), 0u);
  }
}

// Each reply here ends the request, and in each row a1 is settled once, as final. A rejection that
// can be read keeps its own message, while the others share a general one and an internal error.
TEST(WaterfallWalk, RoundRepliesThatAreNotAccepted) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    const char* settled_message;
    std::uint16_t status;
  };
  // Has everything that an accepted reply needs as well. The rejection must still win, or blocked
  // search results would reach the next attempt.
  const std::string rejected =
      R"({"inspection_failure":{"failure_class":"guardrail","safe_message":"blocked"},"rounds":[],"wire":)" + kWire + "}";
  // The rounds list holds a number instead of an object, so the rejection cannot be read, and
  // there is no wire to fall back on.
  const std::string bad_rounds =
      R"({"inspection_failure":{"failure_class":"guardrail","safe_message":"blocked"},"rounds":[1]})";
  const Case cases[] = {
      {"rejected even with a wire", rejected, "blocked", 403},
      // The rejected form needs its rounds; without them (or with a failure
      // that does not read) the reply is read as accepted, which needs a
      // wire: with one it is accepted (the round then goes on).
      {"a failure without rounds or wire is unreadable",
       R"({"inspection_failure":{"failure_class":"guardrail","safe_message":"blocked"}})",
       "gateway tool search round failed", 500},
      {"rejected with unreadable rounds and no wire", bad_rounds, "gateway tool search round failed", 500},
      {"an unreadable failure without a wire", R"({"inspection_failure":{"safe_message":7},"rounds":[]})",
       "gateway tool search round failed", 500},
      {"text after the value", R"({"wire":)" + kWire + "} x", "gateway tool search round failed", 500},
      {"null", "null", "gateway tool search round failed", 500},
      {"bridge failure", std::nullopt, "gateway tool search round failed", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.ctx.tool_search = tool_search::ToolSearchAdmission{"search", 0, "", 3};
    f.plane.reply("start_attempt", reserve("a1", 0));
    f.plane.reply("tool_search_round", c.reply);
    f.steps.outcomes.push_back(withheld());
    PublicError e = error_of(f.walk());
    // An unreadable reply is the gateway's own trouble, so the client gets no detail. A rejection
    // passes its guardrail message on.
    if (c.status == 500) {
      EXPECT_EQ(e, PublicError::internal_error());
    } else {
      EXPECT_EQ(e, waterfall::public_error_of(Failure::make(FailureClass::guardrail, "blocked")));
    }
    auto s = settles(f.plane);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].safe_message, c.settled_message);
    EXPECT_TRUE(s[0].finalize);
  }
}

}  // namespace

namespace {

TEST(WaterfallWalk, ADroppedWalkLeavesItsOpenAttemptToTheGuard) {
  using namespace boost::asio::experimental::awaitable_operators;
  // No outcome is scripted, so the attempt hangs until the walk is dropped.
  Fixture f;
  f.plane.reply("start_attempt", reserve("a1", 0));
  {
    // Kept in a local and not in the fixture, because the test needs to control exactly when the
    // guard goes away.
    settlement::AttemptGuard guard = f.guard();
    f.rt.run([&]() -> awaitable<void> {
      // Gives the guard the executor while the coroutine is running, before anything can drop the
      // walk.
      guard.remember_loop(co_await boost::asio::this_coro::executor);
      // The client leaves while the attempt waits for its provider.
      co_await (waterfall::acquire_attempt(f.ctx, guard, f.steps) || testing_support::sleep_ms(50));
      // Moves the guard into a local that dies at the end of this coroutine, so its destructor
      // runs on the run time and has to settle a1 by itself.
      settlement::AttemptGuard gone(std::move(guard));
    });
  }
  // The settlement is sent after the walk is gone, so nothing here can wait for it directly. The
  // loop looks every 5 ms and gives up after about 10 s.
  for (int i = 0; i < 2000 && f.plane.calls_of("settle").empty(); ++i) std::this_thread::sleep_for(5ms);
  auto s = settles(f.plane);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].attempt_id, "a1");
  EXPECT_TRUE(s[0].finalize);
}

}  // namespace

namespace {

// Runs the ladder behind the input inspection. With pending set, the winner is held back until the
// control plane has given its verdict on the input.
struct Guarded : Fixture {
  waterfall::Won acquire(bool pending) {
    held.emplace(guard());
    return rt.run([&]() { return waterfall::acquire_guarded_attempt(ctx, *held, steps, pending); });
  }
};

// The verdict that refuses the input. It is shared by the tests below, which differ in when it
// arrives.
constexpr const char* kRefused =
    R"({"action":"error","failure":{"failure_class":"guardrail","safe_message":"blocked"}})";

// With nothing pending the control plane is not asked for a verdict and the guard gets no gate, so
// the path is the same as a plain walk.
TEST(WaterfallGuarded, WithoutPendingInspectionTheLadderAnswers) {
  Guarded f;
  f.plane.reply("start_attempt", reserve("a1", 0));
  f.steps.outcomes.push_back(committed());
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<waterfall::CommittedAttempt>>(f.acquire(false)));
  EXPECT_TRUE(f.plane.calls_of("guardrail_input_status").empty());
  EXPECT_FALSE(f.held->input_gate());
}

// The attempt commits in each row. What the client gets is then decided by the verdict on the
// input.
TEST(WaterfallGuarded, AttemptIsHeldUntilTheVerdict) {
  struct Case {
    const char* reply;
    std::optional<std::uint16_t> status;  // none: the attempt is handed on
  };
  const Case cases[] = {
      {R"({"action":"allow"})", std::nullopt},
      {R"({"action":"closed"})", 503},
      {kRefused, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Guarded f;
    // The general answer for methods without a scripted reply, which is how the status call gets
    // this verdict. "start_attempt" has its own reply.
    f.plane.otherwise(std::string(c.reply));
    f.plane.reply("start_attempt", reserve("a1", 0));
    f.steps.outcomes.push_back(committed());
    waterfall::Won won = f.acquire(true);
    if (!c.status) {
      EXPECT_TRUE(std::holds_alternative<std::unique_ptr<waterfall::CommittedAttempt>>(won));
      // An allowed attempt is handed on still open, so settling it here would close the account
      // before the stream has run.
      EXPECT_TRUE(settles(f.plane).empty());
      continue;
    }
    EXPECT_EQ(error_of(won).status_code, *c.status);
    auto s = settles(f.plane);
    // A winner that may not be handed on still has to be closed, so the held attempt is settled as
    // final.
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].attempt_id, "a1");
    EXPECT_TRUE(s[0].finalize);
  }
}

// The provider never answers, so the walk can end early only because the refusal interrupts it.
TEST(WaterfallGuarded, ARefusalStopsTheLadderWaitingForItsProvider) {
  Guarded f;
  // The delay leaves time for a1 to be opened first. An immediate refusal could end the request
  // with no attempt to settle.
  f.plane.reply("guardrail_input_status", kRefused, 500ms);
  f.plane.reply("start_attempt", reserve("a1", 0));
  PublicError e = error_of(f.acquire(true));
  EXPECT_EQ(e, waterfall::input_public_error({Failure::make(FailureClass::guardrail, "blocked"), {}}));
  auto s = settles(f.plane);
  ASSERT_EQ(s.size(), 1u);
  // Reported as an attempt the refused input cut short.
  EXPECT_EQ(s[0].attempt_id, "a1");
  // The account says that the generation was cancelled, while the client's error gives the
  // guardrail's reason.
  EXPECT_EQ(s[0].safe_message, "Generation cancelled before input approval.");
  EXPECT_TRUE(s[0].finalize);
}

// The ladder is exhausted well before the refusal arrives at 100 ms, and its error is returned as
// it stands.
TEST(WaterfallGuarded, TheLaddersPublicErrorPassesUnchanged) {
  Guarded f;
  f.plane.reply("guardrail_input_status", kRefused, 100ms);
  f.plane.reply("start_attempt", R"({"exhausted":true})");
  EXPECT_EQ(error_of(f.acquire(true)), waterfall::public_error_of(waterfall::exhausted_default_failure()));
}

// The public error depends on the failure's class first and on the attached code second.
TEST(WaterfallGuarded, InputFailuresAsTheClientSeesThem) {
  using guardrails::input::InputFailure;
  using guardrails::input::InputFailureCode;
  // Class unavailable together with the capture code gives the specific "capture_unavailable"
  // error with status 503.
  const InputFailure capture{Failure::make(FailureClass::unavailable, "capture is down"),
                             {InputFailureCode::CaptureUnavailable}};
  EXPECT_EQ(waterfall::input_public_error(capture),
            PublicError::make(503, "capture_unavailable", "capture is down", "invalid_request_error"));
  // The same code and message under the guardrail class. The code is ignored here and the
  // failure's usual public error is returned.
  const InputFailure by_class{Failure::make(FailureClass::guardrail, "capture is down"),
                              {InputFailureCode::CaptureUnavailable}};
  EXPECT_EQ(waterfall::input_public_error(by_class), by_class.failure.public_error());
  // The text "detail" must not reach the client: a malformed response is answered with the fixed
  // boundary message instead.
  const InputFailure malformed{Failure::make(FailureClass::malformed_response, "detail"), {}};
  EXPECT_EQ(waterfall::input_public_error(malformed).message,
            Failure::make(FailureClass::malformed_response, std::string(errors::kMalformedBoundaryMessage))
                .public_error()
                .message);
  // A response over the size limit keeps its own code, as it does when an answer is inspected on
  // the way out.
  EXPECT_EQ(waterfall::input_public_error({dialects::response_limit_failure(), {}}).code, "provider_output_too_large");
}

}  // namespace

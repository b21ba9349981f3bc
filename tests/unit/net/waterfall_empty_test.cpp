// What an attempt that ended without committing output becomes: an
// empty-completion failure, or an answer it settles itself and serves.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "dialects/readers.h"
#include "net/waterfall_support.h"
#include "support/diag_capture.h"
#include "waterfall/empty/empty.h"

namespace {

using boost::asio::awaitable;
using events::Event;
using testing_support::DiagCapture;
namespace attempt = waterfall::attempt;

// Stands in for the guardrail inspection: it records what it is shown and answers with a verdict
// set by the test.
class Inspector final : public waterfall::output_guardrails::OutputInspector {
 public:
  // Left unset, it lets the answer pass. Once set, it is returned for each inspection, as nothing
  // clears it.
  std::optional<errors::Failure> verdict;
  // One entry for each inspection, so comparing the whole list checks both how often the answer
  // was inspected and what was in it.
  std::vector<std::vector<Event>> seen;
  // waterfall::output_guardrails::OutputInspector
  awaitable<std::optional<errors::Failure>> inspect_outward(const waterfall::AttemptContext&,
                                                            const std::vector<tool_search::ToolSearchRound>&,
                                                            const std::vector<Event>& events) override {
    // Recorded before the verdict is given, so a blocked answer shows up here too.
    seen.push_back(events);
    co_return verdict;
  }
};

// Sets just the two counts that the decision depends on; the other fields keep their defaults.
events::Usage usage(std::uint64_t out, std::uint64_t reasoning) {
  events::Usage u;
  u.output_tokens = out;
  u.reasoning_tokens = reasoning;
  return u;
}

// The run time, the plane and the context come from the base. Its destructor shuts the bridge down
// after the members here are gone, so a guard dropped with its attempt still open can queue its
// call first.
struct Fixture : testing_support::LadderFixture {
  Inspector inspector;
  std::vector<tool_search::ToolSearchRound> rounds;
  // Kept past the decision, so that only what the decision sent is seen.
  std::optional<settlement::AttemptGuard> held;
  // Runs one decision to its end on the run time, with a new guard bound to attempt "a1". The
  // guard is passed by reference and stays in the fixture afterwards.
  attempt::AttemptOutcome decide(waterfall::empty::OutputLess out, bool image_output = false) {
    held.emplace(guard());
    held->rebind("a1");
    return rt.run([&] { return waterfall::empty::decide(std::move(out), image_output, ctx, *held, rounds, inspector); });
  }
  // Gives the outcome field of each "settle" call in the order received. A call without that field
  // throws and so fails the test.
  std::vector<std::string> settled_outcomes() const {
    std::vector<std::string> out;
    for (auto& c : plane.calls_of("settle")) {
      out.push_back(std::string(boost::json::parse(c.argument).as_object().at("outcome").as_string()));
    }
    return out;
  }
};

// Depth 2 and the name "tool" are arbitrary but recognisable, so the tests can check that both
// reach the settled attempt.
waterfall::empty::OutputLess output(Event terminal, std::optional<events::Usage> u = std::nullopt) {
  waterfall::empty::OutputLess o{u, {}, {"tool"}, std::move(terminal), 2, false};
  return o;
}

// An attempt without output is either a failure that may be retried or a genuine, empty answer.
// The terminal event, the reported usage and the request's output bound decide which.
TEST(WaterfallEmpty, DecisionByTerminalAndUsage) {
  const Event completed(Event::Completed{});
  const Event incomplete(Event::Incomplete{});
  struct Case {
    const char* name;
    Event terminal;
    std::optional<events::Usage> usage;
    std::optional<std::uint64_t> maximum_output_tokens;
    const char* settled;  // the owed account's outcome; null: an empty-completion failure
    // Also what the inspector must have been shown, since the answer is inspected in the form in
    // which it is served.
    std::vector<Event> served;
  };
  // Tokens reported for a completed turn without output mean that output was lost, so usage(12, 0)
  // and usage(0, 3) both fail. Zero usage is believed and settles. With no usage at all, a bound
  // of 100 turns completed into incomplete, and without a bound it fails. Incomplete and paused
  // turns settle in either case, even with 5 tokens reported.
  const Case cases[] = {
      {"output tokens reported", completed, usage(12, 0), std::nullopt, nullptr, {}},
      {"reasoning tokens reported", completed, usage(0, 3), std::nullopt, nullptr, {}},
      {"no usage, no output bound", completed, std::nullopt, std::nullopt, nullptr, {}},
      {"zero usage", completed, usage(0, 0), std::nullopt, "completed",
       {Event(Event::Usage{usage(0, 0)}), completed}},
      {"no usage under an output bound", completed, std::nullopt, 100, "incomplete", {incomplete}},
      {"incomplete", incomplete, usage(5, 0), std::nullopt, "incomplete", {Event(Event::Usage{usage(5, 0)}), incomplete}},
      {"paused turn", Event(Event::PausedTurn{}), std::nullopt, std::nullopt, "completed", {Event(Event::PausedTurn{})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, because the plane's calls and the inspector's record are
    // compared as whole lists.
    Fixture f;
    f.ctx.maximum_output_tokens = c.maximum_output_tokens;
    attempt::AttemptOutcome got = f.decide(output(c.terminal, c.usage));
    if (c.settled == nullptr) {
      auto& failed = std::get<attempt::Failed>(got);
      EXPECT_EQ(failed.failure, waterfall::empty::empty_completion_failure(false));
      // Both flags are on, so the ladder may try the same deployment again or move to another one.
      EXPECT_TRUE(failed.failure.retryable_same_deployment && failed.failure.failover_eligible);
      EXPECT_TRUE(failed.opened);
      // The failure is handed back without a settle call; the caller still has to close the
      // attempt.
      EXPECT_TRUE(f.plane.calls().empty());
    } else {
      auto& settled = std::get<attempt::Settled>(got).attempt;
      EXPECT_EQ(settled.events, c.served);
      EXPECT_EQ(settled.depth, 2u);
      EXPECT_FALSE(settled.empty_completion);
      // The route settles the answer it renders, as every whole answer.
      EXPECT_EQ(settled.account.outcome, c.settled);
      EXPECT_EQ(settled.account.tool_names, std::vector<std::string>{"tool"});
      EXPECT_EQ(settled.account.usage, c.usage);
      EXPECT_FALSE(settled.account.failure);
      EXPECT_TRUE(f.plane.calls().empty());
      // One inspection, and it covers the usage and the terminal event as well as any output.
      EXPECT_EQ(f.inspector.seen, std::vector<std::vector<Event>>{c.served});
    }
  }
  // For image output the same failure has both flags off, so it is neither retried on the same
  // deployment nor failed over.
  const errors::Failure image = waterfall::empty::empty_completion_failure(true);
  EXPECT_FALSE(image.retryable_same_deployment || image.failover_eligible);
}

// Events buffered before the end are served ahead of the usage, and the terminal event stays last.
TEST(WaterfallEmpty, BufferedEventsComeFirst) {
  Fixture f;
  // Zero usage makes this a settled answer. With tokens reported it would be a failure and there
  // would be no events to compare.
  auto out = output(Event(Event::Completed{}), usage(0, 0));
  const Event thought(Event::GeminiThoughtPart{std::make_shared<const boost::json::value>(boost::json::parse("{}"))});
  out.buffered = {thought};
  auto got = f.decide(std::move(out));
  EXPECT_EQ(std::get<attempt::Settled>(got).attempt.events,
            (std::vector<Event>{thought, Event(Event::Usage{usage(0, 0)}), Event(Event::Completed{})}));
}

// Three ways in which an answer about to be settled meets trouble: a guardrail verdict, a size
// limit met during inspection, and a control plane that does not take the continuation. An
// incomplete turn is used because it settles without usage.
TEST(WaterfallEmpty, GuardrailRememberAndRefusedSettlement) {
  {
    Fixture f;
    f.inspector.verdict = errors::Failure::make(errors::FailureClass::guardrail, "blocked");
    auto got = f.decide(output(Event(Event::Incomplete{})));
    EXPECT_EQ(std::get<errors::PublicError>(got), f.inspector.verdict->public_error());
    // A blocked answer is settled here, as failed, because the route gets only an error and has no
    // account left to settle.
    EXPECT_EQ(f.settled_outcomes(), std::vector<std::string>{"failed"});
  }
  {
    Fixture f;
    // An inspection can also fail on size. That failure keeps its own public code instead of
    // becoming a guardrail refusal.
    f.inspector.verdict = dialects::response_limit_failure();
    auto got = f.decide(output(Event(Event::Incomplete{})));
    EXPECT_EQ(std::get<errors::PublicError>(got).code, "provider_output_too_large");
  }
  {
    // An answer is still delivered when the control plane did not take its
    // continuation; a diagnostic line says so.
    Fixture f;
    // Has to exist before the decision runs, or the diagnostic line would be written before
    // anything captures it.
    DiagCapture diag;
    f.ctx.remember_argument = R"({"remember":1})";
    // The shared fixture sets no request deadline, so one well ahead is given here, where the
    // decision makes a call of its own.
    f.ctx.request_deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    // A reply of nullopt is how the script makes a call fail.
    f.plane.reply("remember", std::nullopt);
    auto got = f.decide(output(Event(Event::Incomplete{})));
    EXPECT_TRUE(std::holds_alternative<attempt::Settled>(got));
    ASSERT_EQ(diag.taken().size(), 1u);
    EXPECT_NE(diag.taken()[0].find(R"("event":"responses_continuation_not_remembered")"), std::string::npos);
    auto calls = f.plane.calls();
    // The single call is "remember", with its argument passed on unchanged. There is no settle, so
    // the account is still owed by the route.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "remember");
    EXPECT_EQ(calls[0].argument, R"({"remember":1})");
    EXPECT_EQ(std::get<attempt::Settled>(got).attempt.account.outcome, "incomplete");
  }
}

}  // namespace

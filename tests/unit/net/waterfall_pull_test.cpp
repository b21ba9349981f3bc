// An opened attempt against a scripted provider on 127.0.0.1: what commits
// it, what it carries, and how it ends when nothing does.

#include <gtest/gtest.h>

#include "net/relay_support.h"
#include "net/scripted_bridge.h"
#include "settlement/guard/guard.h"
#include "waterfall/commit/loop.h"

namespace {

using events::Event;
using testing_support::ScriptedReply;
using testing_support::sse_step;
using namespace std::chrono_literals;
namespace attempt = waterfall::attempt;

// Both arguments are pasted in as raw JSON, so a finish reason has to bring its own quotes, as in
// R"("stop")", and the default is the literal null.
std::string chunk(const std::string& delta, const std::string& finish = "null") {
  return R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":)" + delta +
         R"(,"finish_reason":)" + finish + "}]}";
}
// A usage chunk with no choices and zero completion tokens: the report that lets a turn without
// output count as a genuine empty answer.
const std::string kZeroUsage = R"({"id":"c1","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":0}})";

// Lets each answer through, so the outcomes below depend on the stream alone.
class PassAll final : public waterfall::output_guardrails::OutputInspector {
 public:
  // waterfall::output_guardrails::OutputInspector
  boost::asio::awaitable<std::optional<errors::Failure>> inspect_outward(
      const waterfall::AttemptContext&, const std::vector<tool_search::ToolSearchRound>&,
      const std::vector<Event>&) override {
    co_return std::nullopt;
  }
};

// The member order matters: the client is made from the run time and the bridge from the plane, so
// each must be declared after what it uses.
struct Fixture {
  testing_support::FakeProvider provider;
  testing_support::RunTime rt;
  upstream::network::UpstreamClient client = testing_support::make_client(rt);
  testing_support::ScriptedPlane plane;
  std::shared_ptr<bridge::Bridge> bridge = plane.start();
  std::shared_ptr<settlement::ActiveCounter> active = std::make_shared<settlement::ActiveCounter>(0);
  // Filled in the constructor body, where it is also bound to attempt "a1" before any pull starts.
  std::optional<settlement::AttemptGuard> guard;
  waterfall::AttemptContext ctx;
  deployment_wire::DeploymentWire rung;
  std::vector<tool_search::ToolSearchRound> rounds;
  PassAll inspector;

  Fixture() {
    // The context keeps a plain pointer; the shared pointer in this fixture is what keeps the
    // bridge alive.
    ctx.bridge = bridge.get();
    ctx.request_id = "r1";
    ctx.request_deadline = waterfall::Clock::now() + 30s;
    guard.emplace(bridge, active, "r1", std::chrono::steady_clock::now());
    guard->rebind("a1");
  }
  ~Fixture() { bridge->shutdown(); }

  // Scripts the provider, opens a relay to it and runs the pull until it commits, settles or
  // fails.
  attempt::AttemptOutcome pull(ScriptedReply reply, bool refusal_may_fail_over = false) {
    // The reply must be in place before the relay is opened, because opening it is what sends the
    // request to the provider.
    provider.script(std::move(reply));
    waterfall::commit::PullInputs in;
    // The inputs hold pointers to the fixture's members, so the fixture has to stay in place until
    // the run returns.
    in.context = &ctx;
    in.guard = &*guard;
    in.relay = testing_support::open_relay(rt, client, provider, dialects::Dialect::openai_compatible);
    in.rung = &rung;
    in.rounds = &rounds;
    in.depth = 1;
    in.idle = 10s;
    in.refusal_may_fail_over = refusal_may_fail_over;
    in.inspector = &inspector;
    return rt.run(waterfall::commit::pull_until_commit(std::move(in)));
  }
};

// The scripted reply has no end, so getting a result at all shows that the pull returns at the
// first output and does not wait for the stream to finish.
TEST(WaterfallPull, CommitsOnTheFirstOutputAndKeepsTheStreamOpen) {
  Fixture f;
  auto out = f.pull(testing_support::open_ended({sse_step(chunk(R"({"content":"Hel"})")),
                                                 sse_step(chunk(R"({"content":"lo"})"))}));
  auto& committed = std::get<attempt::Committed>(out).attempt;
  ASSERT_TRUE(committed->relay);
  EXPECT_TRUE(committed->relay->committed());
  // Just the first delta is here. "lo" is still to be read from the relay by whoever takes over
  // the committed attempt.
  EXPECT_EQ(committed->events, std::vector<Event>{Event(Event::TextDelta{"Hel"})});
  EXPECT_EQ(committed->depth, 1u);
  EXPECT_FALSE(committed->refusal);
}

// Four streams that do end. The second and third are the same refusal, and only the fail-over flag
// tells their outcomes apart.
TEST(WaterfallPull, EndsBeforeCommit) {
  {
    Fixture f;
    // An end marker with no chunk before it carries neither output nor a finish reason, so the
    // opened attempt fails with nothing to serve.
    auto out = f.pull(ScriptedReply::chunked(200, {sse_step("[DONE]")}));
    auto& failed = std::get<attempt::Failed>(out);
    EXPECT_TRUE(failed.opened);
    EXPECT_TRUE(failed.events.empty());
  }
  {
    Fixture f;
    // With fail-over allowed the refusal is buffered, and the finished stream becomes a failure of
    // class refusal.
    auto out = f.pull(ScriptedReply::chunked(200, {sse_step(chunk(R"({"refusal":"no"})")),
                                                   sse_step(chunk("{}", R"("stop")")), sse_step("[DONE]")}),
                      true);
    auto& failed = std::get<attempt::Failed>(out);
    EXPECT_EQ(failed.failure.failure_class, errors::FailureClass::refusal);
    // The buffered refusal text is not handed on as partial output, which could otherwise be
    // served in place of a fail-over.
    EXPECT_TRUE(failed.events.empty());
  }
  {
    Fixture f;
    auto out = f.pull(ScriptedReply::chunked(
        200, {sse_step(chunk(R"({"refusal":"no"})")), sse_step(chunk("{}", R"("stop")")), sse_step("[DONE]")}));
    // Without fail-over the refusal itself commits the attempt, and the mark tells the route that
    // this answer is one.
    EXPECT_TRUE(std::get<attempt::Committed>(out).attempt->refusal);
  }
  {
    Fixture f;
    // The turn finishes without output and reports zero tokens, so it is settled as a real answer
    // and not retried.
    auto out = f.pull(ScriptedReply::chunked(200, {sse_step(chunk("{}", R"("stop")")), sse_step(kZeroUsage),
                                                   sse_step("[DONE]")}));
    auto& settled = std::get<attempt::Settled>(out).attempt;
    ASSERT_FALSE(settled.events.empty());
    // Checks the last event alone: whatever comes before it, the turn end must close the list.
    EXPECT_EQ(settled.events.back().kind(), events::EventKind::completed);
    // Owed, for the route to settle with the answer it renders.
    EXPECT_EQ(settled.account.outcome, "completed");
    EXPECT_TRUE(f.plane.calls_of("settle").empty());
  }
}

}  // namespace

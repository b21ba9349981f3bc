// The input guardrail gate: reading the status reply, polling until a final
// answer or the deadline, and one cached verdict for every later wait.

#include <gtest/gtest.h>

#include <chrono>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "guardrails/input/gate/gate.h"
#include "net/net_support.h"
#include "net/scripted_bridge.h"

namespace {

using guardrails::input::GateResult;
using guardrails::input::InputDecision;
using guardrails::input::InputFailure;
using guardrails::input::InputGate;
using testing_support::ScriptedPlane;
using testing_support::TestRuntime;
using namespace std::chrono_literals;

// The variant check must come first, since std::get throws when the result holds a decision. The
// comparison then tells this failure apart from one carried in a status reply.
bool unavailable(const GateResult& r) {
  return std::holds_alternative<InputFailure>(r) &&
         std::get<InputFailure>(r) == guardrails::input::inspection_unavailable();
}

TEST(InputGate, RepliesAndWhatTheyDecide) {
  struct Case {
    std::optional<std::string> reply;  // none: the method raised a public error
    // "failure" and "capture" both expect the reply's own failure to come through. They differ
    // only in whether its details hold a code.
    std::string expect;                // "allow", "closed", "unavailable", "failure", "capture"
  };
  // Action names match by exact case and unknown keys are ignored, but duplicate keys, trailing
  // text and a short array spoil the whole reply. An attached failure is read even beside "allow":
  // a well-formed one changes nothing, while null safe_details, an unknown code or the array form
  // turns the answer into unavailable. An "error" with no failure to report is unavailable too.
  const std::vector<Case> cases = {
      {R"({"action":"allow"})", "allow"},
      {R"(["allow",null])", "allow"},
      {R"({"action":"closed","failure":null})", "closed"},
      {R"({"action":"allow","failure":{"failure_class":"guardrail","safe_message":"x"},"extra":1})", "allow"},
      {R"({"action":"ALLOW"})", "unavailable"},
      {R"({"action":""})", "unavailable"},
      {R"({"action":"maybe"})", "unavailable"},
      {"", "unavailable"},
      {"not json", "unavailable"},
      {R"({"action":"allow"} x)", "unavailable"},
      {R"({"failure":null})", "unavailable"},
      {R"({"action":"allow","action":"allow"})", "unavailable"},
      {R"(["allow"])", "unavailable"},
      {R"({"action":"error"})", "unavailable"},
      {R"({"action":"error","failure":null})", "unavailable"},
      {R"({"action":"error","failure":{"failure_class":"guardrail","safe_message":"blocked"}})", "failure"},
      {R"({"action":"error","failure":{"failure_class":"guardrail","safe_message":"blocked",)"
       R"("safe_details":{"code":"capture_unavailable"}}})", "capture"},
      {R"({"action":"allow","failure":{"failure_class":"guardrail","safe_message":"x","safe_details":null}})",
       "unavailable"},
      {R"({"action":"allow","failure":{"failure_class":"guardrail","safe_message":"x","safe_details":{"code":"other"}}})",
       "unavailable"},
      {R"({"action":"allow","failure":["guardrail","x"]})", "unavailable"},
      {std::nullopt, "unavailable"},
  };
  TestRuntime rt;
  for (const Case& c : cases) {
    // Plane and gate are new for each case, because a gate keeps its first verdict and the call
    // list checked below must hold this case's calls alone.
    ScriptedPlane plane;
    auto bridge = plane.start(1);
    plane.reply("guardrail_input_status", c.reply);
    auto gate = std::make_shared<InputGate>("r1", std::chrono::steady_clock::now() + 5s);
    GateResult r = rt.run([&] { return gate->wait(*bridge); });
    const std::string label = c.reply ? *c.reply : "(error)";
    if (c.expect == "allow" || c.expect == "closed") {
      // ASSERT rather than EXPECT, so that a wrong alternative stops here with its label instead
      // of throwing from std::get on the next line.
      ASSERT_TRUE(std::holds_alternative<InputDecision>(r)) << label;
      EXPECT_EQ(std::get<InputDecision>(r), c.expect == "allow" ? InputDecision::Allow : InputDecision::Closed);
    } else if (c.expect == "unavailable") {
      EXPECT_TRUE(unavailable(r)) << label;
    } else {
      ASSERT_TRUE(std::holds_alternative<InputFailure>(r)) << label;
      const InputFailure& f = std::get<InputFailure>(r);
      EXPECT_EQ(f.failure.failure_class, errors::FailureClass::guardrail);
      EXPECT_EQ(f.failure.safe_message, "blocked");
      // Only the "capture" row sends a code, capture_unavailable, so the plain failure must leave
      // the optional empty.
      EXPECT_EQ(f.details.code.has_value(), c.expect == "capture") << label;
    }
    // Exactly one call, even for unreadable replies and a raised error: these are final answers
    // and are not polled again. The argument carries the request id and nothing else.
    EXPECT_EQ(plane.calls(), (std::vector<testing_support::PlaneCall>{{"guardrail_input_status", R"({"request_id":"r1"})"}}));
  }
}

TEST(InputGate, PollsWhilePendingAndCachesTheVerdict) {
  TestRuntime rt;
  ScriptedPlane plane;
  auto bridge = plane.start(1);
  // Six pending replies are queued ahead of the allow, so the first wait has to poll seven times
  // to reach a verdict.
  for (int i = 0; i < 6; ++i) plane.reply("guardrail_input_status", R"({"action":"pending"})");
  plane.reply("guardrail_input_status", R"({"action":"allow"})");
  auto gate = std::make_shared<InputGate>("r1", std::chrono::steady_clock::now() + 10s);
  GateResult first = rt.run([&] { return gate->wait(*bridge); });
  GateResult again = rt.run([&] { return gate->wait(*bridge); });
  EXPECT_EQ(std::get<InputDecision>(first), InputDecision::Allow);
  EXPECT_EQ(std::get<InputDecision>(again), InputDecision::Allow);
  // 6 pending + 1 allow = 7 calls, all made by the first wait. An eighth would mean the second
  // wait asked again instead of using the cached verdict.
  EXPECT_EQ(plane.calls().size(), 7u);
}

TEST(InputGate, DeadlineEndsThePolling) {
  TestRuntime rt;
  ScriptedPlane plane;
  auto bridge = plane.start(1);
  // Each poll gets the same pending answer, so nothing but the deadline can end this wait.
  plane.otherwise(std::string(R"({"action":"pending"})"));
  // Long enough for a second poll however slowly a loaded machine hands
  // the first reply back.
  auto gate = std::make_shared<InputGate>("r1", std::chrono::steady_clock::now() + 500ms);
  EXPECT_TRUE(unavailable(rt.run([&] { return gate->wait(*bridge); })));
  // More than one call shows that the gate went on polling after a pending reply and did not give
  // up at the first.
  EXPECT_GT(plane.calls().size(), 1u);

  // Already past its deadline: no reply is awaited, and the verdict stays.
  ScriptedPlane slow;
  auto slow_bridge = slow.start(1);
  // The delayed reply would allow the request, so an unavailable result here can come only from
  // the deadline.
  slow.reply("guardrail_input_status", R"({"action":"allow"})", 300ms);
  auto late = std::make_shared<InputGate>("r2", std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(unavailable(rt.run([&] { return late->wait(*slow_bridge); })));
  EXPECT_TRUE(unavailable(rt.run([&] { return late->wait(*slow_bridge); })));
}

TEST(InputGate, ADroppedWaiterLeavesTheGateUndecided) {
  using namespace boost::asio::experimental::awaitable_operators;
  TestRuntime rt;
  ScriptedPlane plane;
  auto bridge = plane.start(1);
  // The gate can reach no verdict of its own while the reply stays pending, and its deadline is
  // 10s away, so the 30ms timer wins the race.
  plane.otherwise(std::string(R"({"action":"pending"})"));
  auto gate = std::make_shared<InputGate>("r1", std::chrono::steady_clock::now() + 10s);
  rt.run([&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer leave(co_await boost::asio::this_coro::executor, 30ms);
    // When the timer fires, the || operator cancels the wait and resumes once both sides have
    // ended. No poll of the dropped waiter is therefore still running when the calls are counted
    // below.
    co_await (gate->wait(*bridge) || leave.async_wait(boost::asio::use_awaitable));
  });
  const std::size_t polled = plane.calls().size();
  // At least one poll went out, so the waiter was dropped in the middle of its work and not before
  // it began.
  EXPECT_GT(polled, 0u);
  plane.otherwise(std::string(R"({"action":"closed"})"));
  GateResult r = rt.run([&] { return gate->wait(*bridge); });
  // Had the cancelled wait stored a verdict, this second wait would return that failure and
  // std::get would throw. Closed proves that the gate polled afresh.
  EXPECT_EQ(std::get<InputDecision>(r), InputDecision::Closed);
}

}  // namespace

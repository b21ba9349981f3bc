// Reasoning-carrier sealing through a scripted control plane: the argument
// it sends, how every kind of reply is judged, and which collected answers
// are sealed at all.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/net_support.h"
#include "net/scripted_bridge.h"
#include "encode/frames.h"
#include "encode/reasoning_carrier.h"
#include "respond/sealing.h"
#include "support/event_builders.h"

namespace {

using errors::Failure;
using errors::FailureClass;
using events::Event;
using testing_support::ScriptedPlane;
using testing_support::TestRuntime;
namespace ev = testing_support;

// A candidate with every field filled. The second tool call has empty arguments, so the expected
// JSON below shows that they are sent as an empty string rather than dropped or replaced with an
// object.
encode::ReasoningCarrierCandidate candidate() {
  encode::ReasoningCarrierCandidate c;
  c.route_sha256 = "r256";
  c.content = "think";
  c.assistant_content = "hi";
  c.tool_calls = {{"c1", "lookup", "{\"q\":1}"}, {"c2", "add", ""}};
  return c;
}

// Gives each test its own run time, scripted control plane and bridge. The members depend on their
// order: the bridge comes from the plane, so the plane must be declared first, and it is also
// destroyed after the bridge.
struct Sealing {
  TestRuntime rt{1};
  ScriptedPlane plane;
  std::shared_ptr<bridge::Bridge> bridge = plane.start(1);
  // Runs before the members are destroyed, so the bridge is shut down while the plane and the run
  // time still exist.
  ~Sealing() { bridge->shutdown(); }

  // The result has three outcomes: a failure, success with a carrier, or success with no carrier.
  // The lambda captures the parameter by reference, which holds because run returns only once it
  // has the result. The fixed depth 2 reappears as route_depth in the expected arguments.
  respond::Sealed seal(std::optional<encode::ReasoningCarrierCandidate> c) {
    return rt.run([&] { return respond::seal_reasoning_candidate(*bridge, "req-1", 2, c); });
  }
  // Uses depth 1, unlike seal, so a test can tell that the depth given here is the one sent.
  respond::Sealed seal_events(const std::vector<Event>& events) {
    return rt.run([&] { return respond::seal_reasoning_events(*bridge, "req-1", events, 1, encode::CallProtocol::chat); });
  }
};

TEST(SealReasoningCandidate, SendsTheArgumentKeysInTheirFixedOrder) {
  Sealing s;
  s.plane.otherwise(R"({"carrier":"sealed","other":1})");
  auto sealed = s.seal(candidate());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, std::optional<std::string>("sealed"));

  // Leaves the assistant content and tool calls unset. Their keys must still be sent, as null and
  // an empty array.
  encode::ReasoningCarrierCandidate bare;
  bare.route_sha256 = "r";
  bare.content = "t";
  ASSERT_TRUE(s.seal(bare));
  auto calls = s.plane.calls_of("seal_reasoning_content");
  ASSERT_EQ(calls.size(), 2u);
  // Compared as text, not as parsed JSON, so a change in key order or spacing fails. The raw
  // arguments stay a JSON string with its quotes escaped and are not embedded as an object.
  EXPECT_EQ(calls[0].argument,
            R"({"request_id":"req-1","route_depth":2,"route_sha256":"r256","content":"think",)"
            R"("assistant_content":"hi","tool_calls":[{"call_id":"c1","name":"lookup","raw_arguments":"{\"q\":1}"},)"
            R"({"call_id":"c2","name":"add","raw_arguments":""}]})");
  EXPECT_EQ(calls[1].argument,
            R"({"request_id":"req-1","route_depth":2,"route_sha256":"r","content":"t",)"
            R"("assistant_content":null,"tool_calls":[]})");
}

TEST(SealReasoningCandidate, JudgesEveryReply) {
  const Failure omitted = Failure::make(FailureClass::internal, "gateway omitted the authenticated reasoning carrier");
  const Failure invalid = Failure::make(FailureClass::internal, "gateway returned an invalid reasoning carrier response");
  const Failure refused = Failure::make(FailureClass::malformed_response,
                                        "provider reasoning continuation could not be authenticated");
  struct Case {
    std::optional<std::string> reply;  // none: the control plane fails
    std::optional<std::string> carrier;
    std::optional<Failure> failure;
  };
  // An empty string still counts as a carrier. A reply that parses but has no string under
  // "carrier" is omitted, whether it is null, an array or an object with 5 there. Text that does
  // not parse is invalid, and only a failing control plane gives the malformed_response class.
  const Case cases[] = {
      {R"({"carrier":""})", "", std::nullopt},
      {R"({"carrier":"x"})", "x", std::nullopt},
      {"null", std::nullopt, omitted},
      {"[]", std::nullopt, omitted},
      {R"({"carrier":null})", std::nullopt, omitted},
      {R"({"carrier":5})", std::nullopt, omitted},
      {R"({})", std::nullopt, omitted},
      {"not json", std::nullopt, invalid},
      {std::nullopt, std::nullopt, refused},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no scripted reply or recorded call carries over from the one
    // before.
    Sealing s;
    s.plane.reply("seal_reasoning_content", c.reply);
    auto sealed = s.seal(candidate());
    const std::string name = c.reply.value_or("<error>");
    if (c.failure) {
      ASSERT_FALSE(sealed) << name;
      // Only the class and the fixed message: nothing of the reply passes.
      EXPECT_EQ(sealed.error(), *c.failure) << name;
    } else {
      ASSERT_TRUE(sealed) << name;
      EXPECT_EQ(*sealed, c.carrier) << name;
    }
  }
}

TEST(SealReasoningCandidate, WithoutACandidateNothingIsAsked) {
  Sealing s;
  auto sealed = s.seal(std::nullopt);
  ASSERT_TRUE(sealed);
  // The call succeeded, so this tests the optional inside the result: there is no carrier.
  EXPECT_FALSE(*sealed);
  EXPECT_TRUE(s.plane.calls().empty());
}

TEST(SealReasoningEvents, SealsOnlyAnswersThatEndInACompletion) {
  const Event reasoning = ev::reasoning_content("why");
  // The flag asks stands for two things checked together: one request reached the control plane,
  // and a carrier came back.
  struct Case {
    const char* name;
    std::vector<Event> events;
    bool asks;
  };
  // Sealing needs both reasoning and a completed end. Usage after the completion does not undo it,
  // and a stop sequence counts as completion. The last row completes but has no reasoning, so it
  // asks nothing.
  const Case cases[] = {
      {"completed, then usage", {reasoning, ev::text("a"), ev::completed(), ev::usage(1, 2)}, true},
      {"stop sequence", {reasoning, ev::stop_sequence("END")}, true},
      {"incomplete", {reasoning, ev::incomplete()}, false},
      {"failed", {reasoning, ev::provider_failed()}, false},
      {"paused turn", {reasoning, ev::paused()}, false},
      {"no terminal", {reasoning, ev::text("a")}, false},
      {"no events", {}, false},
      {"no reasoning", {ev::text("a"), ev::completed()}, false},
  };
  for (const auto& c : cases) {
    Sealing s;
    // Any request would get a valid carrier, so an empty result means that none was made, not that
    // the reply was refused.
    s.plane.otherwise(R"({"carrier":"c"})");
    auto sealed = s.seal_events(c.events);
    ASSERT_TRUE(sealed) << c.name;
    EXPECT_EQ(sealed->has_value(), c.asks) << c.name;
    auto calls = s.plane.calls_of("seal_reasoning_content");
    ASSERT_EQ(calls.size(), c.asks ? 1u : 0u) << c.name;
    if (c.asks) {
      EXPECT_NE(calls[0].argument.find(R"("route_depth":1)"), std::string::npos);
    }
  }
}

// A carrier that cannot be formed fails with the carrier's refusal, shown
// as the encoders show it (no retry mends it); a tool call
// started twice (by call id or by index) is not sealed at all, so that the
// route's encoder refuses it as on every other path.
TEST(SealReasoningEvents, EventsThatCannotFormACandidateAskNothing) {
  // With a failure set, sealing must return exactly that failure. Without one it must succeed with
  // no carrier.
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::optional<Failure> failure;
  };
  // The text case goes one character past kEarlyTextLimit before any reasoning arrives. The last
  // two cases separate the duplicate checks: call_1 starts under indexes 0 and 1, then index 0
  // starts with call_1 and call_2.
  const std::vector<Case> cases = {
      {"reasoning route changed",
       {ev::reasoning_content("a", "route-a"), ev::reasoning_content("b", "route-b"), ev::completed()},
       Failure::invalid_provider_stream(encode::invalid_provider_stream("Chat reasoning content changed provider route."))},
      {"reasoning after more answer text than the carrier keeps",
       {ev::text(std::string(encode::ReasoningCarrierState::kEarlyTextLimit + 1, 'x')), ev::reasoning_content("a"),
        ev::completed()},
       Failure::invalid_provider_stream(
           encode::invalid_provider_stream("Chat reasoning content arrived after more answer text than the gateway "
                                           "carrier keeps."))},
      {"call id started twice",
       {ev::reasoning_content("a"), ev::tool_start(0, "call_1", "f"), ev::tool_done(0, "call_1", "f", "{}"),
        ev::tool_start(1, "call_1", "f"), ev::tool_done(1, "call_1", "f", "{}"), ev::completed()},
       std::nullopt},
      {"index started twice",
       {ev::reasoning_content("a"), ev::tool_start(0, "call_1", "f"), ev::tool_start(0, "call_2", "f"),
        ev::completed()},
       std::nullopt},
  };
  for (const Case& c : cases) {
    Sealing s;
    auto sealed = s.seal_events(c.events);
    if (c.failure) {
      ASSERT_FALSE(sealed) << c.name;
      EXPECT_EQ(sealed.error(), *c.failure) << c.name;
    } else {
      ASSERT_TRUE(sealed) << c.name;
      EXPECT_EQ(*sealed, std::nullopt) << c.name;
    }
    // Holds for both outcomes: the events are judged before the control plane is involved, so even
    // a failure leaves no recorded call.
    EXPECT_TRUE(s.plane.calls().empty()) << c.name;
  }
}

}  // namespace

// Parts of one attempt that talk to the control plane: dispatch signing and
// the output inspection of served, uncommitted output.

#include <gtest/gtest.h>

#include "guardrails/output.h"
#include "net/waterfall_support.h"
#include "tool_presentation/tool_search.h"
#include "waterfall/dispatch/dispatch.h"
#include "waterfall/output_guardrails/enforcement.h"
#include "waterfall/output_guardrails/inspect.h"
#include "web_search/admission.h"
#include "web_search/presentation.h"

namespace {

using boost::asio::awaitable;
using events::Event;
using testing_support::PlaneCall;

using Fixture = testing_support::LadderFixture;

// Runs the header step alone against a scripted control plane: a usable signature, then unusable
// answers, then a rung with nothing to sign.
TEST(WaterfallDispatch, SignedHeadersReplaceTheRungsInAnyCase) {
  Fixture f;
  deployment_wire::DeploymentWire rung;
  rung.url = "https://p.example/v1";
  // Lower case here and capitalised in the signed answer: both name one header, so the old bearer
  // value must be gone from the result, while X-Keep stays.
  rung.headers = {{"authorization", "Bearer old"}, {"X-Keep", "1"}};
  rung.upstream_body = "{\"a\":1}";
  f.plane.reply("sign_dispatch", R"({"headers":{"Authorization":"Sig new"}})");
  auto got = f.rt.run([&] { return waterfall::dispatch::dispatch_headers(f.ctx, rung); });
  EXPECT_EQ(std::get<waterfall::dispatch::Headers>(got),
            (waterfall::dispatch::Headers{{"Authorization", "Sig new"}, {"X-Keep", "1"}}));
  // The body travels as a JSON string inside the JSON argument, hence the second level of
  // escaping; what is signed is the exact text of upstream_body.
  EXPECT_EQ(f.plane.calls(), (std::vector<PlaneCall>{{"sign_dispatch",
                                                      R"({"request_id":"r1","url":"https://p.example/v1",)"
                                                      R"("body":"{\"a\":1}"})"}}));

  // No headers, null headers, a value that is not a string, text that is not JSON, and a failed
  // bridge call: each ends in the same signing failure, not in the rung's unsigned headers.
  const std::optional<std::string> refused[] = {"{}", R"({"headers":null})", R"({"headers":{"a":1}})",
                                                "not json", std::nullopt};
  for (const auto& answer : refused) {
    SCOPED_TRACE(answer.value_or("bridge failure"));
    f.plane.reply("sign_dispatch", answer);
    auto failed = f.rt.run([&] { return waterfall::dispatch::dispatch_headers(f.ctx, rung); });
    EXPECT_EQ(std::get<errors::Failure>(failed), waterfall::dispatch::signing_failed());
  }
  EXPECT_EQ(waterfall::dispatch::signing_failed().failure_class, errors::FailureClass::provider_authentication);

  // Without a fixed body there is nothing to sign: the rung's headers come back unchanged and the
  // number of control plane calls stays the same.
  rung.upstream_body.reset();
  const auto calls = f.plane.calls().size();
  auto own = f.rt.run([&] { return waterfall::dispatch::dispatch_headers(f.ctx, rung); });
  EXPECT_EQ(std::get<waterfall::dispatch::Headers>(own), rung.headers);
  EXPECT_EQ(f.plane.calls().size(), calls);
}

// Decides by a rule; records what it was asked.
class FakeEnforcement final : public waterfall::output_guardrails::OutputEnforcement {
 public:
  // allow hands the events back as they came, redact overwrites the last one, and fail returns an
  // error in place of events.
  enum class Rule { allow, redact, fail } rule = Rule::allow;
  // One entry for each enforcement call, so its size also tells whether the inspection asked at
  // all.
  std::vector<std::vector<Event>> asked;

  // waterfall::output_guardrails::OutputEnforcement
  awaitable<common::Expected<std::vector<Event>, errors::Failure>> enforce_collected_output(
      bridge::Bridge&, std::string_view, std::vector<Event> events) override {
    // Recorded before the rule is applied, so a redacted run still shows what was passed in.
    asked.push_back(events);
    if (rule == Rule::fail) co_return common::unexpected(errors::Failure::make(errors::FailureClass::unavailable, "down"));
    // Replaces the last event, so the list must not be empty under this rule.
    if (rule == Rule::redact) events.back() = Event(Event::TextDelta{"***"});
    co_return events;
  }
  std::string output_argument(std::string_view request_id, const std::vector<Event>& events) override {
    // Text shows as itself and other events as a star: request r1 with a tool event and then the
    // text abc gives "r1|*|abc".
    std::string out(request_id);
    for (const Event& e : events) {
      if (auto* t = std::get_if<Event::TextDelta>(&e.value())) out += "|" + t->text;
      else out += "|*";
    }
    return out;
  }
};

// A Responses-shaped attempt with web search and one tool-search round
// disclosed ahead of its output.
struct Disclosed {
  // The tests unpack these members with a structured binding, which goes by declaration order; a
  // reordering here must be repeated there.
  Fixture f;
  web_search::WebSearchAdmission search;
  std::vector<tool_search::ToolSearchRound> rounds;
  std::vector<Event> output = {Event(Event::TextDelta{"abc"})};
  Disclosed() : rounds(1) {
    search.query = "q";
    // The context points at a member of this same object, so a Disclosed must stay where it was
    // built: a copy's context would still point at the original's search.
    f.ctx.web_search = &search;
    // The shape has three states: true gives the Responses prelude, false the Messages prelude,
    // and unset means no inspection.
    f.ctx.output_shape = true;
    rounds[0].call_id = "c1";
    rounds[0].query = "weather";
  }
};

TEST(WaterfallOutputInspection, DisclosureFirstAndAnyChangeBlocks) {
  Disclosed d;
  auto& [f, search, rounds, output] = d;
  FakeEnforcement enforcement;
  // Reads the context, the rounds and the rule anew at each call, so the steps below change one of
  // them and inspect again.
  auto inspect = [&] {
    return f.rt.run([&] { return waterfall::output_guardrails::inspect_outward(f.ctx, rounds, output, enforcement); });
  };

  EXPECT_FALSE(inspect());
  // The order is part of the check: web search first, then the tool-search rounds, then the output
  // itself.
  std::vector<Event> expected = web_search::web_search_prelude_events(search, "r1");
  for (auto& e : tool_presentation::responses_prelude_events(rounds, "r1")) expected.push_back(e);
  expected.push_back(output[0]);
  ASSERT_EQ(enforcement.asked.size(), 1u);
  EXPECT_EQ(enforcement.asked[0], expected);

  f.ctx.output_shape = false;
  EXPECT_FALSE(inspect());
  // The web-search events come first, so their count is the index of the first tool-search event,
  // which is the one whose form depends on the shape.
  const std::size_t web = web_search::web_search_prelude_events(search, "r1").size();
  EXPECT_EQ(enforcement.asked[1].at(web), tool_presentation::messages_prelude_events(rounds, "r1").at(0));

  // The enforcement succeeds but returns other events. Disclosed output cannot be swapped
  // afterwards, so a mere redaction blocks; an enforcement failure, next, comes through unchanged.
  enforcement.rule = FakeEnforcement::Rule::redact;
  EXPECT_EQ(inspect(), waterfall::output_guardrails::blocked_failure());
  enforcement.rule = FakeEnforcement::Rule::fail;
  EXPECT_EQ(inspect(), errors::Failure::make(errors::FailureClass::unavailable, "down"));

  // Nothing to inspect, or no shape: the control plane is not asked.
  const auto asked = enforcement.asked.size();
  // Rounds, search and output are all still there; the unset shape alone keeps the enforcement
  // from being asked.
  f.ctx.output_shape.reset();
  EXPECT_FALSE(inspect());
  f.ctx.output_shape = true;
  f.ctx.web_search = nullptr;
  rounds.clear();
  EXPECT_FALSE(f.rt.run([&] {
    return waterfall::output_guardrails::inspect_outward(f.ctx, rounds, {}, enforcement);
  }));
  EXPECT_EQ(enforcement.asked.size(), asked);
}

// What the control plane is sent: the web-search and tool-search disclosure
// (each hosted item as it starts and as it completes), then the output.
constexpr const char* kEnforceOutputArgument =
    R"({"request_id":"r1","text":"abc","refusal":false,)"
    R"("tool_calls":[{"call_id":"srvtoolu_82f3e9c695dc6b8d1b11818d5701919e","name":"web_search",)"
    R"("arguments":"{\"query\":\"q\"}"}],)"
    R"("content":[)"
    R"("{\"type\":\"web_search_tool_result\",\"tool_use_id\":\"srvtoolu_82f3e9c695dc6b8d1b11818d5701919e\",)"
    R"(\"content\":[]}",)"
    R"("{\"type\":\"tool_search_call\",\"id\":\"tsc_60ee9db6290a307d18c5ca325120e588\",\"call_id\":\"c1\",)"
    R"(\"status\":\"completed\",\"execution\":\"server\",\"arguments\":{\"goal\":\"weather\"}}",)"
    R"("{\"type\":\"tool_search_call\",\"id\":\"tsc_60ee9db6290a307d18c5ca325120e588\",\"call_id\":\"c1\",)"
    R"(\"status\":\"completed\",\"execution\":\"server\",\"arguments\":{\"goal\":\"weather\"}}",)"
    R"("{\"type\":\"tool_search_output\",\"id\":\"tso_60ee9db6290a307d18c5ca325120e588\",)"
    R"(\"call_id\":\"c1\",\"status\":\"completed\",\"execution\":\"server\",\"tools\":[]}",)"
    R"("{\"type\":\"tool_search_output\",\"id\":\"tso_60ee9db6290a307d18c5ca325120e588\",)"
    R"(\"call_id\":\"c1\",\"status\":\"completed\",\"execution\":\"server\",\"tools\":[]}")"
    R"(]})";

// The awaitable may outlive the rounds and events it was made from: the
// enforcement still sees them (AddressSanitizer reports a read of the dead
// temporaries otherwise).
TEST(WaterfallOutputInspection, AwaitableOutlivesTheCallersTemporaries) {
  Disclosed d;
  auto& [f, search, rounds, output] = d;
  FakeEnforcement enforcement;
  std::vector<Event> expected = web_search::web_search_prelude_events(search, "r1");
  for (auto& e : tool_presentation::responses_prelude_events(rounds, "r1")) expected.push_back(e);
  expected.push_back(output[0]);
  EXPECT_FALSE(f.rt.run([&] {
    // Both copies die when this return statement ends, while an asio awaitable starts suspended
    // and runs its body later, inside run.
    return waterfall::output_guardrails::inspect_outward(f.ctx, std::vector<tool_search::ToolSearchRound>(rounds),
                                                         std::vector<Event>(output), enforcement);
  }));
  ASSERT_EQ(enforcement.asked.size(), 1u);
  EXPECT_EQ(enforcement.asked[0], expected);
}

// The gateway's guardrail behind the inspection: what the control plane is
// sent for disclosed output, and how each verdict ends the inspection.
TEST(WaterfallOutputInspection, GuardrailVerdictsOnDisclosedOutput) {
  Disclosed d;
  auto& [f, search, rounds, output] = d;
  auto inspect = [&](std::chrono::milliseconds budget) {
    // The budget becomes a fixed point in time here, so each call needs a new enforcement; a
    // shared one would carry an old deadline into later verdicts.
    waterfall::output_guardrails::GuardrailEnforcement enforcement(std::chrono::steady_clock::now() + budget);
    return f.rt.run([&] { return waterfall::output_guardrails::inspect_outward(f.ctx, rounds, output, enforcement); });
  };

  f.plane.reply("enforce_output", R"({"action":"allow"})");
  EXPECT_FALSE(inspect(std::chrono::seconds(30)));
  ASSERT_EQ(f.plane.calls().size(), 1u);
  EXPECT_EQ(f.plane.calls()[0].method, "enforce_output");
  EXPECT_EQ(f.plane.calls()[0].argument, kEnforceOutputArgument);

  const errors::Failure blocked = guardrails::plan::block_failure();
  const errors::Failure unjudged = guardrails::plan::error_failure();
  struct Verdict {
    std::optional<std::string> reply;  // none: the method raised
    std::chrono::milliseconds late;    // how long the control plane takes
    std::optional<errors::Failure> failure;
  };
  // Only a clear allow lets output through. An unknown action, unreadable text or a raised call
  // counts as unjudged and fails, just like an explicit error.
  const Verdict verdicts[] = {
      {R"({"action":"block"})", {}, blocked},
      // Any change to output that was disclosed as it stood blocks it.
      {R"({"action":"modify","replacement_text":"***"})", {}, waterfall::output_guardrails::blocked_failure()},
      {R"({"action":"error"})", {}, unjudged},
      {R"({"action":"maybe"})", {}, unjudged},
      {"not json", {}, unjudged},
      {std::nullopt, {}, unjudged},
      // A verdict after the request's deadline is not waited for.
      {R"({"action":"allow"})", std::chrono::milliseconds(1500), unjudged},
  };
  for (const Verdict& v : verdicts) {
    SCOPED_TRACE(v.reply.value_or("raised"));
    f.plane.reply("enforce_output", v.reply, v.late);
    // The late allow takes 1500 ms against a budget of 100 ms, so a pass would show that the
    // inspection had waited; the other verdicts get 30 seconds.
    EXPECT_EQ(inspect(std::chrono::milliseconds(v.late.count() > 0 ? 100 : 30000)), v.failure);
  }
}

}  // namespace

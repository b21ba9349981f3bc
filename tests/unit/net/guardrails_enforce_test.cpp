// The buffered output guardrail against a scripted control plane: the
// control-plane way, the local plan on the blocking pool, and the rule that a
// verdict may not change the disclosure prelude.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admission/admission.h"
#include "guardrails/detector/detector.h"
#include "guardrails/detector/memory_bound.h"
#include "admission/output_guardrail/apply.h"
#include "guardrails/enforce/output_guardrail.h"
#include "guardrails/output.h"
#include "net/run_time.h"
#include "net/scripted_bridge.h"
#include "server/app_state.h"
#include "support/diag_capture.h"
#include "support/event_builders.h"
#include "support/output_outcome.h"

namespace {

using events::Event;
namespace tb = testing_support;
using Clock = std::chrono::steady_clock;

// Shows a fixed prelude ahead of the output.
class FixedPrelude : public guardrails::DisclosurePrelude {
 public:
  explicit FixedPrelude(std::vector<Event> prelude) : prelude_(std::move(prelude)) {}
  // Ignores its arguments, so a test decides the prelude entirely through the constructor.
  std::vector<Event> events(const std::optional<web_search::WebSearchAdmission>&, bool, const std::string&,
                            const std::vector<tool_search::ToolSearchRound>&) const override {
    return prelude_;
  }

 private:
  std::vector<Event> prelude_;
};

// Holds one control plane, one app state and one admission per test. Tests change `admission_`,
// `deadline_` or the scripted replies first and then call `collected` or `apply`, which read those
// members at the time of the call.
class BufferedGuard : public ::testing::Test {
 protected:
  // Registers the detector under the name that `use_plan` refers to. It replaces each run of
  // digits with one `#`, so `pin 12` becomes `pin #`.
  BufferedGuard() {
    state_.bridge = plane_.start(1);
    auto detectors = std::make_shared<server::DetectorMap>();
    (*detectors)["digits"] =
        *guardrails::detector::build(R"({"patterns":["\\d+"],"replacement":"#"})", guardrails::detector::host_memory());
    state_.detectors = detectors;
    admission_.request_id = "req_1";
  }
  // Runs before the members are destroyed, so the bridge is shut down while the scripted plane
  // still exists.
  ~BufferedGuard() override { state_.bridge->shutdown(); }

  // Goes straight to the control-plane enforcement, with no mode, plan or prelude involved.
  guardrails::plan::OutputResult collected(std::vector<Event> events) {
    return rt_.run_value(guardrails::enforce_collected_output(std::move(events), *state_.bridge, "req_1", deadline_));
  }
  // Goes through the admission step, which chooses between passing, the local plan and the control
  // plane. `source` is a local passed by reference, which holds because `run_value` returns only
  // once the work has a result.
  guardrails::plan::OutputResult apply(std::vector<Event> events, const std::vector<Event>& prelude = {}) {
    FixedPrelude source(prelude);
    return rt_.run_value(admission::apply_output_guardrail(std::move(events), deadline_, state_, admission_, false, source));
  }
  // Installs a plan with a single check on the `digits` detector; `action` decides what a match
  // leads to. The plan stays on the admission until a test resets it.
  void use_plan(const std::string& action) {
    guardrails::plan::OutputPlan plan;
    plan.max_response_bytes = 100'000;
    plan.checks.push_back({action, "digits", "chk", "cap", 10'000});
    admission_.guardrail_output_plan = plan;
  }

  tb::ScriptedPlane plane_;
  tb::RunTime rt_;
  server::AppState state_;
  admission::Admission admission_;
  Clock::time_point deadline_ = Clock::now() + std::chrono::seconds(30);
  tb::DiagCapture diag_;
};

TEST_F(BufferedGuard, ControlPlaneVerdicts) {
  const std::vector<Event> output = {tb::text("pin 12"), tb::completed()};
  const errors::Failure block = guardrails::plan::block_failure();
  const errors::Failure error = guardrails::plan::error_failure();
  // An empty `failure` means the call must succeed with `delivered`; otherwise `delivered` is left
  // empty.
  struct Case {
    std::optional<std::string> reply;  // none: the control plane raises
    std::vector<Event> events;
    std::optional<errors::Failure> failure;
    std::vector<Event> delivered;
  };
  // An allow ignores the failure sent along with it. A modify without text, an unknown action, a
  // missing action and a raised call all end in the error failure. Replacement text can't be
  // applied to output that holds a tool call, so that row is blocked instead.
  const std::vector<Case> cases = {
      {R"({"action":"allow","failure":{"failure_class":"refusal","safe_message":"x"}})", output, std::nullopt, output},
      {R"({"action":"block"})", output, block, {}},
      {R"({"action":"error"})", output, error, {}},
      {R"({"action":"modify"})", output, error, {}},
      {R"({"action":"modify","replacement_text":"[hidden]"})", output, std::nullopt,
       {tb::text("[hidden]"), tb::completed()}},
      {R"({"action":"modify","replacement_text":"x"})", {tb::tool_done(0, "c", "f", "{}"), tb::completed()}, block, {}},
      {R"({"action":"review"})", output, error, {}},
      {R"({"replacement_text":"x"})", output, error, {}},
      {std::nullopt, output, error, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // One reply is queued for each call, so every row gets its own verdict; the index labels a
    // mismatch.
    plane_.reply("enforce_output", cases[i].reply);
    tb::expect_outcome(collected(cases[i].events), cases[i].failure, cases[i].delivered, std::to_string(i));
  }
  EXPECT_EQ(plane_.calls_of("enforce_output")[0].argument,
            R"({"request_id":"req_1","text":"pin 12","refusal":false,"tool_calls":[],"content":[]})");
  // A block may bring its own failure, which then takes the place of the default block failure.
  plane_.reply("enforce_output", R"({"action":"block","failure":{"failure_class":"refusal","safe_message":"no"}})");
  EXPECT_EQ(collected(output).error().failure_class, errors::FailureClass::refusal);
  // An image is never sent for judgement.
  const std::size_t calls = plane_.calls().size();
  EXPECT_EQ(collected({Event::Image{"u"}}).error(), error);
  EXPECT_EQ(plane_.calls().size(), calls);
}

TEST_F(BufferedGuard, ControlPlaneCallIsBoundedByTheDeadline) {
  deadline_ = Clock::now() + std::chrono::milliseconds(50);
  // The verdict would be an allow, so the failure can only come from the 50 ms deadline passing
  // before the 1000 ms reply.
  plane_.reply("enforce_output", R"({"action":"allow"})", std::chrono::milliseconds(1000));
  EXPECT_EQ(collected({tb::text("a")}).error(), guardrails::plan::error_failure());
}

TEST_F(BufferedGuard, ModeOffWithoutPlanPassesWithoutCalls) {
  std::vector<Event> output = {tb::text("pin 12"), tb::completed()};
  EXPECT_EQ(apply(output).value(), output);
  EXPECT_TRUE(plane_.calls().empty());
  admission_.output_guardrail = admission::OutputGuardrailMode::buffer;
  // The same output in buffer mode needs a verdict, and exactly one call is made for it.
  plane_.reply("enforce_output", R"({"action":"allow"})");
  EXPECT_EQ(apply(output).value(), output);
  EXPECT_EQ(plane_.calls().size(), 1u);
}

TEST_F(BufferedGuard, PlanRunsLocallyWithoutTheControlPlane) {
  use_plan("modify");
  // Buffer mode without a plan asks the control plane, as the test above shows. With a plan set as
  // well, the plan wins and no call is made.
  admission_.output_guardrail = admission::OutputGuardrailMode::buffer;
  auto out = apply({tb::text("pin 12"), tb::completed()});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (std::vector<Event>{tb::text("pin #"), tb::completed()}));
  EXPECT_TRUE(plane_.calls().empty());
  // The local run leaves exactly one diagnostic behind.
  EXPECT_EQ(diag_.taken().size(), 1u);
}

TEST_F(BufferedGuard, PreludeIsInspectedButNeverChanged) {
  const std::vector<Event> prelude = {tb::server_start(4294967295u, "ws_1", "web_search"),
                                      tb::server_done(4294967295u, "ws_1", "web_search", R"({"query":"q"})")};
  // Allowed: the prelude is inspected, then taken off the delivered events.
  use_plan("allow");
  auto out = apply({tb::text("pin 12"), tb::completed()}, prelude);
  ASSERT_TRUE(out);
  // The events come back without the prelude, so a caller that shows the prelude itself won't show
  // it twice.
  EXPECT_EQ(*out, (std::vector<Event>{tb::text("pin 12"), tb::completed()}));
  // A rewrite would drop the disclosure: blocked (the server-tool call
  // already blocks a local rewrite; the control plane's may pass it).
  admission_.guardrail_output_plan.reset();
  admission_.output_guardrail = admission::OutputGuardrailMode::buffer;
  plane_.reply("enforce_output", R"({"action":"modify","replacement_text":"x"})");
  // The same verdict on the same text is delivered as a rewrite when there is no prelude, as in
  // `ControlPlaneVerdicts`. Here the replacement would cover the prelude too, so the result is the
  // block failure.
  auto rewritten = apply({tb::text("pin 12"), tb::completed()}, prelude);
  ASSERT_FALSE(rewritten);
  EXPECT_EQ(rewritten.error(), guardrails::plan::block_failure());
  // The output itself has no tool call, so this name can only have come from the prelude, which
  // proves it was sent for judgement.
  EXPECT_NE(plane_.calls_of("enforce_output")[0].argument.find(R"("name":"web_search")"), std::string::npos);
}

}  // namespace

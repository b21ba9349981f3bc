// The output guardrail plan record: defaults, refusals and their messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guardrails/plan/plan.h"
#include "jsonio/reader.h"
#include "jsonio/value_reader.h"

namespace {

using guardrails::plan::OutputPlan;
using guardrails::plan::PlanCheck;

// Checks how an output guardrail plan is read from JSON, both what a good document yields and what
// a refused one says. The tests send their text through read_text, which reads into an optional
// plan, so a result has two layers: whether the read succeeded, and whether a plan is there. A
// JSON null is tested from a parsed value instead and gives an empty optional without a fault.
jsonio::Result<std::optional<OutputPlan>> read_text(std::string_view text) {
  return jsonio::read_text<std::optional<OutputPlan>>(
      text, [](jsonio::Reader& r, std::optional<OutputPlan>& out) { jsonio::read_into(r, out); });
}

TEST(OutputPlanRecord, ReadsDefaultsAndChecks) {
  auto none = guardrails::plan::optional_output_plan(boost::json::value(nullptr));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The two required members alone, both at their empty values, must equal a default-built plan,
  // so the other members' defaults are checked too.
  auto minimal = read_text(R"({"max_response_bytes":0,"checks":[]})");
  ASSERT_TRUE(minimal && *minimal) << minimal.error().message;
  EXPECT_EQ(**minimal, OutputPlan{});

  // The unknown keys `future` and `other` are skipped whatever they hold. The second check shows
  // that an empty adapter id and a zero timeout are accepted, and that the action keeps its
  // capital letter.
  auto full = read_text(R"({"protected":true,"max_response_bytes":10,"organization_id":"o",
      "identity_id":"i","policy_id":"p","future":{"x":[1]},
      "checks":[{"action":"block","adapter_id":"a","timeout_ms":5,"other":null},
                {"action":"Modify","adapter_id":"","check_id":"c","capability":"pii","timeout_ms":0}]})");
  ASSERT_TRUE(full && *full) << full.error().message;
  const OutputPlan& plan = **full;
  EXPECT_TRUE(plan.protected_);
  EXPECT_EQ(plan.max_response_bytes, 10u);
  EXPECT_EQ(plan.policy_id, "p");
  // PlanCheck is filled by position: action, adapter id, check id, capability, timeout. The first
  // check leaves out the middle two, which read as empty strings.
  EXPECT_EQ(plan.checks, (std::vector<PlanCheck>{{"block", "a", "", "", 5},
                                                 {"Modify", "", "c", "pii", 0}}));
}

TEST(OutputPlanRecord, RefusalsNameTheFault) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"checks":[]})", "missing field `max_response_bytes`"},
      {R"({"max_response_bytes":1})", "missing field `checks`"},
      {R"({"max_response_bytes":1,"checks":[{"adapter_id":"a","timeout_ms":1}]})",
       "missing field `action`"},
      {R"({"max_response_bytes":1,"checks":[{"action":"a","timeout_ms":1}]})",
       "missing field `adapter_id`"},
      {R"({"max_response_bytes":1,"checks":[{"action":"a","adapter_id":"x"}]})",
       "missing field `timeout_ms`"},
      {R"({"max_response_bytes":1,"max_response_bytes":2,"checks":[]})",
       "duplicate field `max_response_bytes`"},
      {R"({"max_response_bytes":-1,"checks":[]})", "invalid"},
      {R"({"max_response_bytes":"1","checks":[]})", "invalid type"},
      {R"({"max_response_bytes":1,"checks":[{"action":"a","adapter_id":"x","timeout_ms":1.5}]})",
       "invalid type"},
      {R"({"protected":null,"max_response_bytes":1,"checks":[]})", "invalid type"},
      {R"({"max_response_bytes":1,"checks":{}})", "invalid type"},
      {R"({"max_response_bytes":1,"checks":[7]})", "expected struct PlanCheck"},
      {R"([1,[]])", "expected struct OutputPlan"},
      {R"("plan")", "expected struct OutputPlan"},
  };
  for (const Case& c : cases) {
    auto read = read_text(c.text);
    ASSERT_FALSE(read) << c.text;
    // A substring match, so a case need not spell out the whole message.
    EXPECT_NE(read.error().message.find(c.message), std::string::npos)
        << c.text << " -> " << read.error().message;
  }
}

}  // namespace

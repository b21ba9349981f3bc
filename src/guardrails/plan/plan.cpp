#include "guardrails/plan/plan.h"

#include "jsonio/value_reader.h"

namespace guardrails::plan {

namespace {

const jsonio::Record<PlanCheck>& check_record() {
  static const jsonio::Record<PlanCheck> kRecord(
      "PlanCheck",
      {
          jsonio::required("action", &PlanCheck::action),
          jsonio::required("adapter_id", &PlanCheck::adapter_id),
          jsonio::optional("check_id", &PlanCheck::check_id),
          jsonio::optional("capability", &PlanCheck::capability),
          jsonio::required("timeout_ms", &PlanCheck::timeout_ms),
      },
      jsonio::RecordRules{.refuse_unknown_keys = false, .object_only = true});
  return kRecord;
}

const jsonio::Record<OutputPlan>& plan_record() {
  static const jsonio::Record<OutputPlan> kRecord(
      "OutputPlan",
      {
          jsonio::optional("protected", &OutputPlan::protected_),
          jsonio::required("max_response_bytes", &OutputPlan::max_response_bytes),
          jsonio::optional("organization_id", &OutputPlan::organization_id),
          jsonio::optional("identity_id", &OutputPlan::identity_id),
          jsonio::optional("policy_id", &OutputPlan::policy_id),
          jsonio::required("checks", &OutputPlan::checks),
      },
      jsonio::RecordRules{.refuse_unknown_keys = false, .object_only = true});
  return kRecord;
}

}  // namespace

void read_into(jsonio::Reader& r, PlanCheck& out) { check_record().read(r, out); }

void read_into(jsonio::Reader& r, OutputPlan& out) { plan_record().read(r, out); }

jsonio::Result<std::optional<OutputPlan>> optional_output_plan(const boost::json::value& value) {
  return jsonio::read_value<std::optional<OutputPlan>>(
      value, [](jsonio::Reader& r, std::optional<OutputPlan>& out) { jsonio::read_into(r, out); });
}

}  // namespace guardrails::plan

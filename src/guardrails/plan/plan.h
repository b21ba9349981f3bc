#pragma once
// The deterministic output chain the control plane hands over in an
// admission's `guardrail_output_plan`: each check names a compiled detector
// by its adapter id. Read-only once read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "jsonio/reader.h"
#include "jsonio/record.h"

namespace guardrails::plan {

struct PlanCheck {
  // "allow", "modify" or "block"; any other text fails the request when the
  // check matches. Compared exactly.
  std::string action;
  std::string adapter_id;
  std::string check_id;
  std::string capability;
  std::uint64_t timeout_ms = 0;

  bool operator==(const PlanCheck&) const = default;
};

struct OutputPlan {
  // A check that cannot give a verdict fails the request when set, and is
  // recorded and skipped otherwise.
  bool protected_ = false;
  std::uint64_t max_response_bytes = 0;
  std::string organization_id;
  std::string identity_id;
  std::string policy_id;
  std::vector<PlanCheck> checks;

  bool operator==(const OutputPlan&) const = default;
};

// Object form only; unknown keys skipped, repeated keys refused.
void read_into(jsonio::Reader& r, PlanCheck& out);
void read_into(jsonio::Reader& r, OutputPlan& out);

// null gives no plan, an object a plan; anything else fails.
jsonio::Result<std::optional<OutputPlan>> optional_output_plan(const boost::json::value& value);

}  // namespace guardrails::plan

#pragma once
// Which failures may move a request onto a rung that is reserved for
// fail-over ("failover_only_on").

#include <optional>
#include <string>

#include "deployment_wire/deployment_wire.h"
#include "errors/failure.h"

namespace waterfall::fallback_rules {

// The class name, or "refusal:<reason>" ("refusal:unspecified" without one).
std::string failure_label(errors::FailureClass failure_class,
                          const std::optional<errors::RefusalReason>& refusal_reason);

// What a rung says to a failure that would move a request onto it.
enum class Eligibility {
  // The rung has no list: it takes any failure a plain fail-over allows.
  unrestricted,
  // Its list names this failure, and the failure's class may fail over.
  named,
  // The rung must not take it.
  barred,
};

Eligibility rung_eligibility(const deployment_wire::DeploymentWire& rung,
                             const std::optional<errors::RefusalReason>& refusal_reason,
                             errors::FailureClass failure_class);

}  // namespace waterfall::fallback_rules

#pragma once
// Which failures may move a request onto a rung that is reserved for
// fail-over ("failover_only_on").

#include <optional>
#include <string>

#include "errors/failure.h"
#include "waterfall/wire/deployment_wire.h"

namespace waterfall::fallback_rules {

// The class name, or "refusal:<reason>" ("refusal:unspecified" without one).
std::string failure_label(errors::FailureClass failure_class,
                          const std::optional<errors::RefusalReason>& refusal_reason);

// 0: the rung takes any failure (no list); 1: its list names this failure
// and the failure may fail over; 2: the rung must not take it.
int rung_eligibility(const wire::DeploymentWire& rung,
                     const std::optional<errors::RefusalReason>& refusal_reason,
                     errors::FailureClass failure_class);

}  // namespace waterfall::fallback_rules

/*
 * Decides whether a failure may move a request onto a rung that keeps a list of the failures it
 * accepts. The failure is turned into a label and looked up in the list, and a match must still
 * pass a fixed test on the failure class.
 */
#include "waterfall/fallback_rules.h"

namespace waterfall::fallback_rules {

namespace {

bool may_fail_over(errors::FailureClass c) {
  using errors::FailureClass;
  switch (c) {
    case FailureClass::invalid_request:
    case FailureClass::unsupported_capability:
    case FailureClass::authentication:
    case FailureClass::authorization:
    case FailureClass::quota_exceeded:
    case FailureClass::cancelled:
    case FailureClass::internal:
      return false;
    // Deny list: a class not named above, including one added to the enum later, may fail over.
    default:
      return true;
  }
}

}  // namespace

std::string failure_label(errors::FailureClass failure_class,
                          const std::optional<errors::RefusalReason>& refusal_reason) {
  if (failure_class != errors::FailureClass::refusal) return std::string(errors::name(failure_class));
  return "refusal:" + std::string(errors::name(refusal_reason.value_or(errors::RefusalReason::unspecified)));
}

Eligibility rung_eligibility(const deployment_wire::DeploymentWire& rung,
                             const std::optional<errors::RefusalReason>& refusal_reason,
                             errors::FailureClass failure_class) {
  if (!rung.failover_only_on) return Eligibility::unrestricted;
  const std::string label = failure_label(failure_class, refusal_reason);
  const bool refusal = failure_class == errors::FailureClass::refusal;
  bool matched = false;
  for (const std::string& entry : *rung.failover_only_on) {
    // A bare "refusal" entry covers every reason, while "refusal:unspecified" matches only that
    // one.
    if (entry == label || (refusal && entry == "refusal")) {
      matched = true;
      break;
    }
  }
  // An empty list bars everything, and listing a class such as cancelled does not help, since
  // may_fail_over rejects it.
  return matched && may_fail_over(failure_class) ? Eligibility::named : Eligibility::barred;
}

}  // namespace waterfall::fallback_rules

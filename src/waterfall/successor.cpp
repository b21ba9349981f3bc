#include "waterfall/successor.h"

#include "waterfall/fallback_rules.h"

namespace waterfall::successor {

bool successor_possible(std::uint32_t maximum_total_attempts, std::uint32_t same_deployment_bound,
                        const std::vector<deployment_wire::DeploymentWire>& route,
                        std::chrono::steady_clock::time_point deadline, std::uint32_t attempts,
                        std::uint32_t same_deployment_attempts, std::optional<std::size_t> depth,
                        const errors::Failure& failure, bool refusal_failover,
                        std::chrono::steady_clock::time_point now) {
  if (attempts >= maximum_total_attempts) return false;
  if (!(deadline > now)) return false;
  const std::size_t first = depth ? *depth + 1 : 0;
  // A plainly eligible failure may go to any rung that does not refuse it;
  // any other only to a fail-over rung that names it.
  const bool open = refusal_failover || failure.failover_eligible;
  for (std::size_t i = first; i < route.size(); ++i) {
    using fallback_rules::Eligibility;
    const Eligibility answer = fallback_rules::rung_eligibility(route[i], failure.refusal_reason, failure.failure_class);
    if (open ? answer != Eligibility::barred : answer == Eligibility::named) return true;
  }
  return failure.retryable_same_deployment && same_deployment_attempts < same_deployment_bound;
}

}  // namespace waterfall::successor

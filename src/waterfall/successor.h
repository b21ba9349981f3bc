#pragma once
// Whether anything may follow a failed attempt: a later rung that takes the
// failure, or a retry on the same rung.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "deployment_wire/deployment_wire.h"
#include "errors/failure.h"

namespace waterfall::successor {

bool successor_possible(std::uint32_t maximum_total_attempts, std::uint32_t same_deployment_bound,
                        const std::vector<deployment_wire::DeploymentWire>& route,
                        std::chrono::steady_clock::time_point deadline, std::uint32_t attempts,
                        std::uint32_t same_deployment_attempts, std::optional<std::size_t> depth,
                        const errors::Failure& failure, bool refusal_failover,
                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace waterfall::successor

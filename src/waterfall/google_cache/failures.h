#pragma once
// The two failures of the explicit cache step, and the overlay of a rung with
// the control plane's cached payload.

#include <chrono>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/expected.h"
#include "deployment_wire/deployment_wire.h"
#include "errors/failure.h"

namespace waterfall::google_cache {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kAccountingMessage =
    "explicit cache accounting could not be confirmed; contact the gateway operator";

// What the step gives the attempt: an overlaid rung, none (dispatch the rung
// unchanged), or a failure.
using Outcome = common::Expected<std::optional<deployment_wire::DeploymentWire>, errors::Failure>;

// The cache accounting could not be confirmed: internal, no flags.
errors::Failure internal();
// Nothing while now is before the deadline, else the deadline failure
// ("gateway execution deadline exceeded", timeout, no flags).
common::Expected<common::Ok, errors::Failure> ensure_remaining(Clock::time_point deadline);

// A copy of the rung sending `payload` instead of its upstream payload, once
// the name, the payload's "cachedContent" and the expiry check out (else the
// internal failure); none when the resource expires within 5 s.
Outcome overlay(const deployment_wire::DeploymentWire& rung, const boost::json::value& payload,
                std::string_view resource_name, std::string_view resource_prefix,
                double expires_at);

}  // namespace waterfall::google_cache

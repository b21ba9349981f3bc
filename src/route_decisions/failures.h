#pragma once
// The two failures of a decision answer check: a provider answer that does
// not hold up, and a question that breaks the control plane's own format.

#include <string>
#include <string_view>

#include "errors/failure.h"

namespace route_decisions {

inline constexpr std::string_view kWireContractMessage = "gateway decision wire contract failed";

// Class `malformed_response` with `message`; every flag false, no facts.
errors::Failure malformed(std::string message);

// Class `internal`, "gateway decision wire contract failed": the control plane
// sent a question (or a rung) that does not fit the request's wire.
errors::Failure wire_failure();

}  // namespace route_decisions

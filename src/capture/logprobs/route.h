#pragma once
// The routes' question before the ladder runs: may this request's attempts
// carry injected logprobs? Asking opens the record's logprob slot.

#include <string_view>
#include <vector>

#include "capture/collector/collector.h"
#include "waterfall/wire/deployment_wire.h"

namespace capture::logprobs {

// True when a collector captures logprobs, some rung may carry them, and the
// request's pending entry has (or now opens) its slot; evaluated in that
// order, so the slot opens only when the first three hold.
bool route_wants_logprobs(collector::Collector* collector, std::string_view request_id,
                          const std::vector<waterfall::wire::DeploymentWire>& rungs);

}  // namespace capture::logprobs

#pragma once
// Rungs that refused injected logprobs: the process-wide memory that keeps
// the gateway from asking them again, and the route test made before
// injecting.

#include <string>
#include <string_view>
#include <vector>

#include "deployment_wire/deployment_wire.h"

namespace waterfall {

// The set holds at most this many keys; an insert that finds it full
// empties it first.
inline constexpr std::size_t kMaxRefusedRungs = 4096;

// deployment id, url and model id, each followed by a line feed, then the
// SHA-256 (hex) of the header pairs sorted by name and value, each pair as
// name, 0x00, value, 0x00.
std::string logprob_rung_key(const deployment_wire::DeploymentWire& rung);

bool logprobs_refused(std::string_view key);
void remember_logprobs_refused(std::string key);

// Some rung, in order, may carry injected logprobs: it asks for them, is not
// billed to the customer's own account, speaks "openai_compatible" with a
// payload the gateway builds, and has not refused them before.
bool route_may_inject_logprobs(const std::vector<deployment_wire::DeploymentWire>& rungs);

}  // namespace waterfall

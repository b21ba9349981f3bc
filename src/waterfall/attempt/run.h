#pragma once
// One attempt against one provider deployment: prepares the upstream request
// (dialect, signed headers, explicit context cache, replay repair, logprobs
// for capture), opens it under its deadlines, disposes of a failed opening,
// builds and configures the relay, and pulls until the attempt commits or
// ends. Failures come back as outcomes; the walk settles or abandons them.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "waterfall/google_cache/execution/execute.h"
#include "waterfall/output_guardrails/inspect.h"
#include "waterfall/records.h"
#include "waterfall/walk/steps.h"

namespace bridge {
class Bridge;
}
namespace settlement {
class AttemptGuard;
}

namespace waterfall::attempt {

// "gateway engine does not support the resolved provider dialect"
errors::Failure unsupported_dialect();

// Arguments are borrowed until the returned awaitable completes.
boost::asio::awaitable<AttemptOutcome> run_attempt(
    const AttemptContext& context, settlement::AttemptGuard& guard, const deployment_wire::DeploymentWire& rung,
    std::optional<boost::json::value>& payload_slot, const std::vector<tool_search::ToolSearchRound>& rounds,
    std::size_t depth, bool reasoning_repair, std::shared_ptr<google_cache::execution::ControlPlane> cache_plane,
    output_guardrails::OutputInspector& inspector);

// The walk's steps against real providers.
class ProviderSteps final : public LadderSteps {
 public:
  ProviderSteps(std::shared_ptr<bridge::Bridge> bridge, output_guardrails::OutputInspector& inspector);

  // LadderSteps
  boost::asio::awaitable<AttemptOutcome> run_attempt(const AttemptContext& context, settlement::AttemptGuard& guard,
                                                     const deployment_wire::DeploymentWire& rung,
                                                     std::optional<boost::json::value>& payload_slot,
                                                     const std::vector<tool_search::ToolSearchRound>& rounds,
                                                     std::size_t depth, bool reasoning_repair) override;
  // output_guardrails::OutputInspector
  boost::asio::awaitable<std::optional<errors::Failure>> inspect_outward(
      const AttemptContext& context, const std::vector<tool_search::ToolSearchRound>& rounds,
      const std::vector<events::Event>& events) override;

 private:
  std::shared_ptr<google_cache::execution::ControlPlane> cache_plane_;
  output_guardrails::OutputInspector& inspector_;
};

}  // namespace waterfall::attempt

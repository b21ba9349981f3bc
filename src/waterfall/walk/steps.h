#pragma once
// What the walk delegates: running one attempt against a provider and the
// inspection of output served from an attempt that did not commit. The walk
// is tested against scripted steps; the request's road supplies the real
// ones.

#include <cstddef>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "errors/failure.h"
#include "events/event.h"
#include "tool_search/records.h"
#include "waterfall/output_guardrails/inspect.h"
#include "waterfall/records.h"

namespace settlement {
class AttemptGuard;
}

namespace waterfall {

class LadderSteps : public output_guardrails::OutputInspector {
 public:
  // One attempt on `rung` at `depth`. `payload_slot` belongs to the walk and
  // is kept across attempts on the same depth.
  virtual boost::asio::awaitable<attempt::AttemptOutcome> run_attempt(
      const AttemptContext& context, settlement::AttemptGuard& guard, const deployment_wire::DeploymentWire& rung,
      std::optional<boost::json::value>& payload_slot, const std::vector<tool_search::ToolSearchRound>& rounds,
      std::size_t depth, bool reasoning_repair) = 0;
};

}  // namespace waterfall

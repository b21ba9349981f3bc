#pragma once
// The pull loop of an opened attempt: reads the relay until the first output
// for the client commits the attempt, or the attempt ends before it.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/failure.h"
#include "waterfall/output_guardrails/inspect.h"
#include "waterfall/records.h"

namespace settlement {
class AttemptGuard;
}

namespace waterfall::commit {

struct PullInputs {
  const AttemptContext* context = nullptr;
  settlement::AttemptGuard* guard = nullptr;
  std::unique_ptr<relay::UpstreamRelay> relay;
  const deployment_wire::DeploymentWire* rung = nullptr;
  const std::vector<tool_search::ToolSearchRound>* rounds = nullptr;
  std::size_t depth = 0;
  Clock::duration idle{};
  bool refusal_may_fail_over = false;
  bool replay_repair = false;
  // The attempt's replay repair: true when a repeat of the rung may succeed.
  std::function<bool(const errors::Failure&)> repair_after;
  output_guardrails::OutputInspector* inspector = nullptr;
  // The request asks the provider for logprobs capture wanted.
  bool logprobs_injected = false;
  // An earlier opening of this attempt was refused for its logprobs: the
  // first event that is not `failed` proves the rung refuses them.
  bool logprobs_refused = false;
};

// "provider output exceeded the gateway response limit", before commit:
// provider_internal, fail-over eligible, answered 502
// "provider_output_too_large".
errors::Failure buffer_overflow_failure();
// "provider refused the request"
errors::Failure refused_failure();

// None when the provider refused the injected logprobs before producing
// anything: the attempt then reopens without them.
boost::asio::awaitable<std::optional<attempt::AttemptOutcome>> pull_attempt(PullInputs in);

// The pull loop of an attempt that injected nothing.
boost::asio::awaitable<attempt::AttemptOutcome> pull_until_commit(PullInputs in);

}  // namespace waterfall::commit

#pragma once
// The ladder's records: the request's input to the walk, what one attempt
// reports, and what the walk hands to the route.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "deployment_wire/deployment_wire.h"
#include "errors/failure.h"
#include "errors/public_error.h"
#include "events/event.h"
#include "events/usage.h"
#include "jsonio/budget.h"
#include "relay/upstream_relay.h"
#include "request_policy/backoff.h"
#include "throttle_backoff/throttle_redial.h"
#include "tool_search/records.h"
#include "tool_search/withholder.h"
#include "waterfall/retry_policy.h"

namespace bridge {
class Bridge;
}
namespace runtime {
struct AnswerRelease;
}
namespace upstream::network {
class UpstreamClient;
}
namespace web_search {
struct WebSearchAdmission;
}

namespace waterfall {

using Clock = std::chrono::steady_clock;

// Built by the route for one request; nothing in it changes while the walk
// runs.
struct AttemptContext {
  std::optional<throttle_backoff::ThrottleRedial> throttle_redial;
  std::optional<request_policy::Backoff> backoff;
  AttemptLimits limits;
  bool refusal_failover = false;
  std::optional<std::uint64_t> maximum_output_tokens;
  std::optional<std::string> remember_argument;
  Clock::time_point request_deadline;
  Clock::duration first_byte_timeout{};
  Clock::duration first_token_timeout{};
  std::optional<Clock::time_point> pre_first_byte_deadline;
  const web_search::WebSearchAdmission* web_search = nullptr;
  std::optional<bool> output_shape;
  const upstream::network::UpstreamClient* client = nullptr;
  bridge::Bridge* bridge = nullptr;
  // The run's release at a stop, which ends the wait for "remember" as the
  // deadline does.
  std::shared_ptr<runtime::AnswerRelease> stop_release;
  std::string request_id;
  std::string raw_key;
  std::vector<deployment_wire::DeploymentWire> route;
  // Empty means no scope, exactly as an absent one.
  std::string replay_scope;
  double time_to_first_byte_seconds_per_million_input_tokens = 0.0;
  double input_token_estimate = 0.0;
  std::optional<tool_search::ToolSearchAdmission> tool_search;
  // The chat route: logprobs a rung asks of its provider reach the client.
  bool pass_chat_logprobs = false;
  bool logprob_injection = false;
  // What an attempt's copies of its payload (the bytes sent upstream, a
  // copy stripped or given logprobs) are charged to before they are made;
  // none: they are not bounded.
  jsonio::Budget* budget = nullptr;

  // The earlier of `t` and the pre-first-byte deadline.
  Clock::time_point pre_first_byte_capped(Clock::time_point t) const {
    return pre_first_byte_deadline && *pre_first_byte_deadline < t ? *pre_first_byte_deadline : t;
  }
  // The earlier of the request deadline and the pre-first-byte deadline.
  Clock::time_point retry_deadline() const { return pre_first_byte_capped(request_deadline); }
};

// An attempt whose provider stream is still open and whose output the route
// relays; `events` are served before anything pulled from the relay.
struct CommittedAttempt {
  std::unique_ptr<relay::UpstreamRelay> relay;
  std::optional<events::Usage> usage;
  std::vector<events::Event> events;
  std::vector<std::string> tool_names;
  std::vector<tool_search::ToolSearchRound> rounds;
  std::size_t depth = 0;
  bool refusal = false;
  bool replay_repair = false;
  bool withheld = false;
};

// The final account of an attempt whose answer the ladder decided without
// committing it (an answer with no output, the events of a failure with no
// successor).
struct OwedAccount {
  std::string outcome;
  std::vector<std::string> tool_names;
  std::optional<events::Usage> usage;
  std::optional<errors::Failure> failure;
};

// An attempt that is over; the route serves its events. Its final account
// is still owed: the route renders the answer first and settles `account`
// through the settle every whole answer takes, so that a keyed answer is
// published once its account is taken, even should its client leave
// meanwhile, and a refused rendering is never settled as a success.
struct SettledAttempt {
  std::vector<events::Event> events;
  std::vector<tool_search::ToolSearchRound> rounds;
  std::size_t depth = 0;
  bool replay_repair = false;
  bool empty_completion = false;
  OwedAccount account;
};

// The walk's result.
using Won = std::variant<std::unique_ptr<CommittedAttempt>, SettledAttempt, errors::PublicError>;

namespace attempt {

struct Committed {
  std::unique_ptr<CommittedAttempt> attempt;
};
struct Settled {
  SettledAttempt attempt;
};
struct WithheldToolSearch {
  std::optional<events::Usage> usage;
  std::vector<tool_search::WithheldSearchCall> calls;
  std::vector<std::string> tool_names;
};
struct Repair {
  std::optional<events::Usage> usage;
  errors::Failure failure;
  std::vector<std::string> tool_names;
};
// The control plane did not take the attempt's own settlement.
struct Nothing {};
struct Failed {
  std::optional<events::Usage> usage;
  errors::Failure failure;
  std::vector<events::Event> events;
  std::vector<std::string> tool_names;
  bool refusal_failover = false;
  bool opened = false;
  bool replay_repair = false;
};

using AttemptOutcome =
    std::variant<Committed, Settled, WithheldToolSearch, Repair, Nothing, errors::PublicError, Failed>;

}  // namespace attempt

}  // namespace waterfall

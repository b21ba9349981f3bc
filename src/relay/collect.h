#pragma once
// Draining a committed attempt's relay into one list of events for a
// non-streamed answer, within a budget of retained bytes, and the helpers the
// streaming routes and settlement share: the retained-byte estimate of an
// event and the tracking of tool names and usage.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/expected.h"
#include "errors/failure.h"
#include "errors/public_error.h"
#include "events/event.h"
#include "jsonio/budget.h"
#include "relay/retained_bytes.h"
#include "relay/upstream_relay.h"

namespace server::http {
class RequestAccount;
}

namespace relay {

inline constexpr std::string_view kNoTerminalMessage =
    "provider stream ended without a terminal event";

// The parts of the ladder's committed attempt that collection drains and
// updates in place.
struct CommittedAttemptView {
  UpstreamRelay& relay;
  // Usage seen so far, kept current while collecting, also after a failure.
  std::optional<events::Usage>& usage;
  // Events the ladder took from the relay before commit; emptied here.
  std::vector<events::Event>& buffered;
  // Tool names the attempt used, without repeats, in first-use order.
  std::vector<std::string>& tool_names;
  // The request's claim for the answer being gathered, raised as it grows
  // (none: bounded only by the response limit).
  jsonio::Claim* claim = nullptr;
  // The account the claim draws on (none: a refused claim fails at once).
  // A claim it refuses waits for room in the request's turn among the
  // whole answers (its place, `AnswerPlace`, taken by the caller), until
  // the deadline.
  server::http::RequestAccount* account = nullptr;
};

using Collected = common::Expected<std::vector<events::Event>, errors::Failure>;

// The events of the answer, ending with its terminal, or the failure of the
// collection; one the request's claim cannot cover (one that could not fit
// even alone, or still waiting for room at the deadline) fails with the
// gateway's own refusal (`dialects::reply_over_budget`). The time arguments
// go to `next_event` unchanged.
boost::asio::awaitable<Collected> collect_committed(CommittedAttemptView attempt,
                                                    Clock::time_point deadline,
                                                    Clock::duration idle,
                                                    Clock::time_point started);

// Keeps the attempt's tool names and its latest complete usage current.
void track_event(const events::Event& event, std::optional<events::Usage>& usage,
                 std::vector<std::string>& tool_names);

// The client-facing error of a failed collection (over budget it fails with
// `dialects::response_limit_failure`): 502
// "provider_output_too_large" for the response limit, else the class table.
errors::PublicError collection_public_error(const errors::Failure& failure);

// "provider stream ended without a terminal event": malformed_response,
// retryable on the same deployment and fail-over eligible.
errors::Failure no_terminal_failure();

}  // namespace relay

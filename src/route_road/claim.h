#pragma once
// The idempotent claim of a keyed request: the control plane names the
// operation ("claim_scope"), the replay store decides whether this request
// runs it, joins the run in flight, or replays the stored answer.

#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "errors/public_error.h"
#include "replay/key.h"
#include "replay/store/store.h"
#include "route_road/road.h"

namespace route_road {

// The request owns the run of its key.
struct ClaimedLease {
  replay::OwnerLease lease;
  replay::ReplayKey key;
};

// The lease, a finished answer (a replay, or the owner's answer after a
// join), or the error to render.
using ClaimResult = std::variant<ClaimedLease, Response, errors::PublicError>;

// Calls "claim_scope" with `argument` and claims the key it names.
boost::asio::awaitable<ClaimResult> claim_replay(const server::AppState& state, Clock::time_point deadline,
                                                 std::string argument);

}  // namespace route_road

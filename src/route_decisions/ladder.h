#pragma once
// The decision ladder: one checked provider answer for an admitted decision
// request. The control plane picks every rung; the ladder posts the rung's
// prepared request, reads its one JSON reply within the time and size limits,
// has the answers checked and hands back the public body. Failed attempts
// are settled here; the winning one is left for the route to settle.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "common/expected.h"
#include "errors/public_error.h"
#include "events/usage.h"
#include "route_decisions/admission.h"
#include "route_decisions/answers.h"
#include "server/app_state.h"
#include "settlement/guard/guard.h"

namespace route_decisions {

using Clock = std::chrono::steady_clock;

struct LadderResult {
  boost::json::object body;
  events::Usage usage;
  // The index, in the admission's route, of the rung whose answer won.
  std::size_t route_depth = 0;
};

// Before it answers an error, every attempt it started is settled, the
// request abandoned, or the guard finalized.
boost::asio::awaitable<common::Expected<LadderResult, errors::PublicError>> run_ladder(
    Clock::time_point deadline, const server::AppState& state, const DecisionsAdmission& admission,
    std::string_view raw_key, settlement::AttemptGuard& guard);

// One attempt on the rung at `depth`.
boost::asio::awaitable<Checked<LadderResult>> dispatch(Clock::time_point deadline, const server::AppState& state,
                                                       std::size_t depth, const DecisionsAdmission& admission,
                                                       settlement::AttemptGuard& guard);

}  // namespace route_decisions

#pragma once
// The decision ladder: one checked provider answer for an admitted decision
// request, on the shared one-body walk. The control plane picks every rung;
// each attempt posts the rung's prepared request, reads its one JSON reply
// within the time and size limits, has the answers checked and hands back
// the public body. The decision's own rules on the walk: its contract
// failure, the caps bounding the rung the control plane may start, the flag
// rule and the eight-key failure of "start_attempt". Failed attempts are
// settled by the walk; the winning one is left for the route to settle.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/expected.h"
#include "errors/public_error.h"
#include "one_body_route/ladder.h"
#include "route_decisions/admission.h"
#include "route_decisions/answers.h"
#include "server/app_state.h"
#include "settlement/guard/guard.h"

namespace route_decisions {

using Clock = std::chrono::steady_clock;

// Before it answers an error, every attempt it started is settled, the
// request abandoned, or the guard finalized. Each attempt's copies (the
// bytes sent, the reply and its parsed value) are charged to `budget`.
boost::asio::awaitable<common::Expected<one_body_route::Served, errors::PublicError>> run_ladder(
    Clock::time_point deadline, const server::AppState& state, const DecisionsAdmission& admission,
    std::string_view raw_key, settlement::AttemptGuard& guard, jsonio::Budget& budget);

// One attempt on the rung at `depth`; its copies charged to `budget`, if
// given.
boost::asio::awaitable<Checked<one_body_route::Served>> dispatch(Clock::time_point deadline,
                                                                  const server::AppState& state, std::size_t depth,
                                                                  const DecisionsAdmission& admission,
                                                                  settlement::AttemptGuard& guard,
                                                                  jsonio::Budget* budget = nullptr);

}  // namespace route_decisions

#pragma once
// The ladder's winner meets capture (through its port): the checkpoint a
// collector requiring settlement must accept before any output is shown,
// and the observation of the winning attempt. Capture only answers; a
// refused checkpoint is settled here, on the road, like every other end of
// a committed attempt.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "admission/admission.h"
#include "capture/port.h"
#include "settlement/guard/guard.h"
#include "waterfall/records.h"

namespace route_road {

// The winner unchanged, or, when capture did not accept the request's
// checkpoint in time, a public error in its place after the relay's
// transport was closed and the attempt settled: cancelled at the deadline
// (the timeout's error), failed otherwise (500 internal_error).
boost::asio::awaitable<waterfall::Won> checkpoint_winner(waterfall::Won winner,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         const admission::Admission& admission,
                                                         settlement::AttemptGuard& guard,
                                                         const std::shared_ptr<capture::collector::Collector>& collector);

// Attaches the winning attempt's observation to the pending capture and
// observes the winner's events; a committed winner's relay keeps observing.
// `messages_route`: the client is shown thinking as such.
void observe_winner(std::shared_ptr<capture::collector::Collector> collector, const admission::Admission& admission,
                    std::shared_ptr<const capture::ObservationSource> observation, waterfall::Won& winner,
                    bool messages_route);

}  // namespace route_road

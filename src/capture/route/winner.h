#pragma once
// Capture's two steps between the attempt ladder's winner and any output a
// client sees: the checkpoint that a collector requiring settlement must
// accept first, and the observation of the winning attempt.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "admission/admission.h"
#include "capture/collector/collector.h"
#include "settlement/guard/guard.h"
#include "waterfall/records.h"

namespace capture::route {

// The winner unchanged, or, when delivery did not accept the request's
// checkpoint in time, a public error in its place after the relay's
// transport was closed and the attempt settled (failed, or cancelled at the
// deadline).
boost::asio::awaitable<waterfall::Won> checkpoint_winner(waterfall::Won winner,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         const admission::Admission& admission,
                                                         settlement::AttemptGuard& guard,
                                                         const std::shared_ptr<collector::Collector>& collector);

// Attaches the winning attempt's observation to the pending capture and
// observes the winner's events; a committed winner's relay keeps observing.
// `messages_route`: the client is shown thinking as such.
void observe_winner(std::shared_ptr<collector::Collector> collector, const admission::Admission& admission,
                    std::shared_ptr<const collector::ObservationSource> observation, waterfall::Won& winner,
                    bool messages_route);

}  // namespace capture::route

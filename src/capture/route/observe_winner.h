#pragma once
// The last step of observing a committed winner: the relay's held logprobs
// move to the capture, and the observer is installed in the relay, which
// from then on passes it every event it yields.

#include <memory>
#include <string>
#include <vector>

#include "capture/reasoning/observer.h"
#include "relay/upstream_relay.h"

namespace capture::route {

// Attaches the winning attempt's observation to the pending entry, observes
// the events the winner already holds, marks injected logprobs, hands over
// the relay's held deltas (leaving it none) and installs the observer in
// `relay`. Nothing happens without a collector.
void observe_committed_winner(std::shared_ptr<collector::Collector> collector, const std::string& request_id,
                              reasoning::ObserverFlags flags,
                              std::shared_ptr<const collector::ObservationSource> observation,
                              const std::vector<events::Event>& events, ::relay::UpstreamRelay& relay);

}  // namespace capture::route

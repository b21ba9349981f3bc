/*
 * Moves the logprobs a relay has held so far into the capture's observer, then installs that
 * observer in the relay.
 */
#include "capture/route/observe_winner.h"

#include <utility>

namespace capture::route {

void observe_committed_winner(std::shared_ptr<collector::Collector> collector, const std::string& request_id,
                              reasoning::ObserverFlags flags,
                              std::shared_ptr<const collector::ObservationSource> observation,
                              const std::vector<events::Event>& events, ::relay::UpstreamRelay& relay) {
  if (!collector) return;
  ::relay::HeldLogprobs& held = relay.held_logprobs();
  reasoning::RelayHold hold;
  hold.logprobs_injected = held.injected;
  // The exchanges leave the relay an empty list and a zero byte count together, so the two still
  // agree, while `injected` and `truncated` are copied and keep their values there.
  hold.held.deltas = std::exchange(held.deltas, {});
  hold.held.retained_bytes = std::exchange(held.retained_bytes, 0);
  hold.held.truncated = held.truncated;
  std::unique_ptr<reasoning::Observer> observer = reasoning::observe_winner_events(
      std::move(collector), request_id, flags, std::move(observation), events, std::move(hold));
  if (observer) relay.attach_observer(std::move(observer));
}

}  // namespace capture::route

#pragma once
// Capture's watch over the winning attempt: the observer the relay calls for
// every event of the winning stream, keeping what the client does not see as
// plain text (reasoning, Gemini thought parts, completed tool calls) and the
// logprobs the gateway injected. Losing attempts are never observed.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/collector/collector.h"
#include "capture/logprobs/buffer.h"
#include "capture/plain_port.h"
#include "events/event.h"
#include "relay/capture_observer.h"

namespace capture::reasoning {

struct ObserverFlags {
  bool keep_reasoning_content = false;  // the winning rung exposes reasoning content
  bool keep_reasoning = false;          // hidden reasoning is captured
  bool thinking_shown = false;          // the client sees thinking (messages route)
};

// `winning_rung` is null when the winning depth lies outside the route;
// `guardrail_off_without_plan`: the admission's output guardrail is "off"
// and it has no output plan.
ObserverFlags observer_flags(const collector::Configuration& configuration, bool guardrail_off_without_plan,
                             const WinningRung* winning_rung, bool messages_route);

// Installed in the winning relay, which calls it for every event it yields.
class Observer final : public ::relay::CaptureObserver {
 public:
  Observer(std::shared_ptr<collector::Collector> collector, std::string request_id, ObserverFlags flags)
      : collector_(std::move(collector)), request_id_(std::move(request_id)), flags_(flags) {}

  const ObserverFlags& flags() const { return flags_; }

  // ::relay::CaptureObserver
  // One event of the winning stream. Never fails; the response is never
  // affected.
  void observe(const events::Event& event) override;
  // Logprob deltas retained from the winning stream, with the retention's
  // truncated mark.
  void logprobs(std::vector<logprobs::Delta> deltas, bool truncated) override;

 private:
  std::shared_ptr<collector::Collector> collector_;
  std::string request_id_;
  ObserverFlags flags_;
};

// What the relay held for capture before the observer existed.
struct RelayHold {
  bool logprobs_injected = false;
  logprobs::Held held;
};

// The steps of observing a winner once it is known: attach the winning
// attempt's observation to the pending entry, observe the events the winner
// already holds, and for a committed winner (`relay` present) mark injected
// logprobs and pass the held deltas on. The observer is returned for the
// relay to install (a settled winner lets it go).
std::unique_ptr<Observer> observe_winner_events(std::shared_ptr<collector::Collector> collector,
                                                const std::string& request_id, ObserverFlags flags,
                                                std::shared_ptr<const collector::ObservationSource> observation,
                                                const std::vector<events::Event>& events,
                                                std::optional<RelayHold> relay);

}  // namespace capture::reasoning

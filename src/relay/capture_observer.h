#pragma once
// Capture's view of the winning attempt's stream: the events the relay hands
// out, and the chat logprobs retained for the capture record. Capture
// provides the observer and attaches it to the winning relay; before that the
// relay keeps the logprob deltas itself, within a small budget.

#include <cstdint>
#include <vector>

#include "events/event.h"
#include "logprobs/types.h"

namespace relay {

class CaptureObserver {
 public:
  virtual ~CaptureObserver() = default;
  // One event the relay hands out, recorded within capture's byte budgets.
  virtual void observe(const events::Event& event) = 0;
  // Chat logprob deltas of the stream, with whether any were dropped.
  virtual void logprobs(std::vector<logprobs::ChoiceLogprobsDelta> deltas, bool truncated) = 0;
};

// At most this many retained bytes of logprob deltas are held without an
// observer.
inline constexpr std::uint64_t kMaxHeldLogprobBytes = 65'536;

// The chat logprobs a relay keeps while no observer is attached.
struct HeldLogprobs {
  std::vector<logprobs::ChoiceLogprobsDelta> deltas;
  std::uint64_t retained_bytes = 0;
  // Set by the ladder: logprobs were injected into the upstream request.
  bool injected = false;
  bool truncated = false;
};

}  // namespace relay

#pragma once
// The port's plain half (capture/port.h has the whole port): what needs no
// run time, so that capture's own core code and the core tests reach it
// without Asio. The road, the ladder and settlement include capture/port.h.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/metrics/metrics.h"

namespace capture::collector {
class Collector;
}
namespace dialects {
class ChatLogprobRetention;
}

namespace capture {

// The winning attempt's record, which settlement owns; capture only takes
// snapshots of it.
class ObservationSource {
 public:
  virtual ~ObservationSource() = default;
  // A copy of the observation's state taken under its own lock.
  virtual metrics::Observed snapshot() const = 0;
};

// What capture reads of the winning rung.
struct WinningRung {
  bool reasoning_output_exposed = false;
  bool reasoning_output_hidden = false;
};

// --- begin

// The capture session an `x-session-id` header names (its values in order).
std::optional<std::string> session_id(const std::vector<std::string_view>& values);

// True when a collector captures logprobs, `route_may_inject` (the ladder's
// answer for the request's route) holds, and the request's pending record
// has (or now opens) its logprob slot; asked in that order, so the slot
// opens only when the first two hold.
bool wants_logprobs(collector::Collector* collector, std::string_view request_id,
                    const std::function<bool()>& route_may_inject);

// What an OpenAI-compatible normalizer keeps chat logprobs in for capture:
// those that reproduce each chunk's text, within capture's bound.
std::unique_ptr<dialects::ChatLogprobRetention> chat_logprob_retention();

}  // namespace capture

#pragma once
// The walk of the ladders that answer with one body (audio, images,
// embeddings): before each attempt the control plane picks the rung, one
// attempt is run on it, and a failed attempt is settled before the control
// plane is asked again. The ladder has no back-off, redial or budget of its
// own; the attempt caps act only through the successor rule.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/expected.h"
#include "errors/failure.h"
#include "errors/public_error.h"
#include "waterfall/wire/deployment_wire.h"

namespace bridge {
class Bridge;
}
namespace settlement {
class AttemptGuard;
}

namespace waterfall::one_body {

using Clock = std::chrono::steady_clock;

// The request's side of the walk, borrowed for its length.
struct Ladder {
  bridge::Bridge* bridge = nullptr;
  std::string_view request_id;
  std::string_view raw_key;
  const std::vector<wire::DeploymentWire>* route = nullptr;
  std::uint32_t maximum_total_attempts = 0;
  std::uint32_t maximum_same_deployment_attempts = 0;
  Clock::time_point deadline;

  // The ladder of an admission document (any with `request_id`, `route` and
  // the two attempt caps); the document and the key outlive the walk.
  template <typename Document>
  static Ladder of(const Document& admission, bridge::Bridge* bridge, std::string_view raw_key,
                   Clock::time_point deadline) {
    return Ladder{bridge,
                  admission.request_id,
                  raw_key,
                  &admission.route,
                  admission.maximum_total_attempts,
                  admission.maximum_same_deployment_attempts,
                  deadline};
  }
};

// One attempt of the route, run with the guard bound to it.
class Attempts {
 public:
  virtual ~Attempts() = default;
  // Runs the attempt on `rung` (at `depth` of the route). No failure means
  // it succeeded: the implementation keeps what it produced.
  virtual boost::asio::awaitable<std::optional<errors::Failure>> run(settlement::AttemptGuard& guard,
                                                                     const wire::DeploymentWire& rung,
                                                                     std::size_t depth) = 0;
};

// The depth of the rung whose attempt succeeded (left bound to the guard,
// unsettled, for the route to settle), or the client's error after every
// attempt was settled, abandoned or finalized here.
boost::asio::awaitable<common::Expected<std::size_t, errors::PublicError>> walk(const Ladder& ladder,
                                                                                 settlement::AttemptGuard& guard,
                                                                                 Attempts& attempts);

// The "start_attempt" argument of these ladders: request id, raw key, the
// attempts started so far, the previous depth, and the last failure as raised.
std::string start_argument(std::string_view request_id, std::string_view raw_key, std::uint32_t attempt_ordinal,
                           std::optional<std::size_t> current_depth, const errors::Failure* failure);

// A rung's attempt timeout: its seconds, at least 1 ms (a value that is not a
// number, or too large for a duration, is clamped).
Clock::duration attempt_timeout(double seconds);

// The smaller of `timeout` and the time left before `deadline` (zero once it
// has passed).
Clock::duration wait_limit(Clock::duration timeout, Clock::time_point deadline, Clock::time_point now = Clock::now());

}  // namespace waterfall::one_body

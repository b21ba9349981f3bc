#pragma once
// The walk of the ladders that answer with one body (audio, images,
// embeddings, decisions): before each attempt the control plane picks the
// rung, one attempt is run on it, and a failed attempt is settled before the
// control plane is asked again. The ladder has no back-off, redial or budget
// of its own; the attempt caps act through the successor rule, and, where a
// route's rules say so, also bound the rung the control plane may start.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/expected.h"
#include "deployment_wire/deployment_wire.h"
#include "errors/failure.h"
#include "errors/public_error.h"
#include "waterfall/start_exchange.h"

namespace settlement {
class AttemptGuard;
}

namespace waterfall::one_body {

using Clock = std::chrono::steady_clock;

// A route's own rules on the walk; the defaults are those of audio, images
// and embeddings.
struct Rules {
  // Named in the failure abandoned or settled when the control plane breaks
  // the attempt contract.
  std::string_view contract_message = kWireContractFailed;
  // The facts of the last failure that "start_attempt" is sent.
  FailureKeys failure_keys = FailureKeys::one_body;
  // An attempt started beyond either cap breaks the contract: it is settled
  // with the contract failure before anything is sent.
  bool caps_bound_start = false;
  // Applied to a failed attempt's failure (after the credential rewrite,
  // before the successor rule), told whether its rung has used its tries.
  void (*flag_rule)(errors::Failure& failure, bool rung_tries_spent) = nullptr;
};

// The request's side of the walk, borrowed for its length.
struct Ladder {
  std::string_view request_id;
  std::string_view raw_key;
  const std::vector<deployment_wire::DeploymentWire>* route = nullptr;
  std::uint32_t maximum_total_attempts = 0;
  std::uint32_t maximum_same_deployment_attempts = 0;
  Clock::time_point deadline;
  Rules rules;

  // The ladder of an admission document (any with `request_id`, `route` and
  // the two attempt caps); the document and the key outlive the walk.
  template <typename Document>
  static Ladder of(const Document& admission, std::string_view raw_key, Clock::time_point deadline,
                   Rules rules = {}) {
    return Ladder{admission.request_id,
                  raw_key,
                  &admission.route,
                  admission.maximum_total_attempts,
                  admission.maximum_same_deployment_attempts,
                  deadline,
                  rules};
  }
};

// One attempt of the route, run with the guard bound to it.
class Attempts {
 public:
  virtual ~Attempts() = default;
  // Runs the attempt on `rung` (at `depth` of the route). No failure means
  // it succeeded: the implementation keeps what it produced.
  virtual boost::asio::awaitable<std::optional<errors::Failure>> run(settlement::AttemptGuard& guard,
                                                                     const deployment_wire::DeploymentWire& rung,
                                                                     std::size_t depth) = 0;
};

// The depth of the rung whose attempt succeeded (left bound to the guard,
// unsettled, for the route to settle), or the client's error after every
// attempt was settled, abandoned or finalized here.
boost::asio::awaitable<common::Expected<std::size_t, errors::PublicError>> walk(const Ladder& ladder,
                                                                                 settlement::AttemptGuard& guard,
                                                                                 Attempts& attempts);

// A rung's attempt timeout: its seconds, at least 1 ms (a value that is not a
// number, or too large for a duration, is clamped).
Clock::duration attempt_timeout(double seconds);

// The smaller of `timeout` and the time left before `deadline` (zero once it
// has passed).
Clock::duration wait_limit(Clock::duration timeout, Clock::time_point deadline, Clock::time_point now = Clock::now());

}  // namespace waterfall::one_body

#pragma once
// Provider reasoning that a client must hand back on its next turn never
// leaves the gateway as the provider sent it: the control plane seals it
// ("seal_reasoning_content") and the client receives the sealed text, the
// carrier. This is the one place that builds the sealing request and judges
// its reply, for every client protocol.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/expected.h"
#include "encode/reasoning_carrier.h"
#include "errors/failure.h"
#include "events/event.h"

namespace bridge {
class Bridge;
}

namespace respond {

// The sealed carrier (none: nothing to seal), or the failure that ends the
// answer. Failures carry only a class and a fixed message.
using Sealed = common::Expected<std::optional<std::string>, errors::Failure>;

// A completion, plain or on a stop sequence: the only ends whose reasoning
// the client continues from.
bool sealable_terminal(const events::Event& terminal);

// The compact JSON argument of "seal_reasoning_content".
std::string sealing_argument(std::string_view request_id, std::size_t route_depth,
                             const encode::ReasoningCarrierCandidate& candidate);

// Seals a candidate an encoder accumulated; without one the control plane is
// not called.
boost::asio::awaitable<Sealed> seal_reasoning_candidate(
    bridge::Bridge& bridge, std::string_view request_id, std::size_t route_depth,
    std::optional<encode::ReasoningCarrierCandidate> candidate);

// Forms the candidate of a collected answer and seals it; only an answer that
// ends in a completion (plain or on a stop sequence) is sealed. An answer that
// starts a tool call twice is not sealed: the encoder of the route's
// `protocol` refuses it next.
boost::asio::awaitable<Sealed> seal_reasoning_events(bridge::Bridge& bridge,
                                                     std::string_view request_id,
                                                     std::span<const events::Event> events,
                                                     std::size_t route_depth, encode::CallProtocol protocol);

}  // namespace respond

#include "respond/sealing.h"

// g++ 12 pairs the coroutine frame's sized delete with the global new once
// both are inlined here, though Asio allocates the frame with its own
// operator new; the warning is spurious.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "bridge/bridge.h"
#include "encode/aggregated.h"
#include "encode/tool_call_ids.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "respond/results.h"

namespace respond {

namespace {

using errors::Failure;
using errors::FailureClass;

Failure unauthenticated() {
  return Failure::make(FailureClass::malformed_response,
                       "provider reasoning continuation could not be authenticated");
}
Failure invalid_reply() {
  return Failure::make(FailureClass::internal, "gateway returned an invalid reasoning carrier response");
}
Failure omitted_carrier() {
  return Failure::make(FailureClass::internal, "gateway omitted the authenticated reasoning carrier");
}

}  // namespace

bool sealable_terminal(const events::Event& terminal) {
  return terminal.is<events::Event::Completed>() || terminal.is<events::Event::StopSequenceMatched>();
}

std::string sealing_argument(std::string_view request_id, std::size_t route_depth,
                             const encode::ReasoningCarrierCandidate& candidate) {
  boost::json::array calls;
  calls.reserve(candidate.tool_calls.size());
  for (const auto& call : candidate.tool_calls) {
    calls.push_back(boost::json::object{
        {"call_id", call.call_id}, {"name", call.name}, {"raw_arguments", call.raw_arguments}});
  }
  boost::json::object argument;
  argument["request_id"] = request_id;
  argument["route_depth"] = static_cast<std::uint64_t>(route_depth);
  argument["route_sha256"] = candidate.route_sha256;
  argument["content"] = candidate.content;
  if (candidate.assistant_content) {
    argument["assistant_content"] = *candidate.assistant_content;
  } else {
    argument["assistant_content"] = nullptr;
  }
  argument["tool_calls"] = std::move(calls);
  return jsonio::compact_json(argument);
}

boost::asio::awaitable<Sealed> seal_reasoning_candidate(
    bridge::Bridge& bridge, std::string_view request_id, std::size_t route_depth,
    std::optional<encode::ReasoningCarrierCandidate> candidate) {
  if (!candidate) co_return std::optional<std::string>();
  auto reply = co_await bridge.call("seal_reasoning_content",
                                    sealing_argument(request_id, route_depth, *candidate));
  // The control plane's own error text is not passed on.
  if (!reply) co_return common::unexpected(unauthenticated());
  auto parsed = jsonio::parse(*reply);
  if (!parsed) co_return common::unexpected(invalid_reply());
  const auto* object = parsed->if_object();
  const auto* carrier = object ? object->if_contains("carrier") : nullptr;
  if (carrier == nullptr || !carrier->is_string()) co_return common::unexpected(omitted_carrier());
  co_return std::optional<std::string>(std::string(carrier->get_string()));
}

boost::asio::awaitable<Sealed> seal_reasoning_events(bridge::Bridge& bridge,
                                                     std::string_view request_id,
                                                     std::span<const events::Event> events,
                                                     std::size_t route_depth, encode::CallProtocol protocol) {
  const events::Event* terminal = encode::last_terminal(events);
  if (terminal == nullptr || !sealable_terminal(*terminal)) co_return std::optional<std::string>();
  // A tool call started twice is the provider's malformed output, not a
  // fault of the carrier: nothing is sealed, and the answer's encoder, which
  // runs next on every route, refuses it as a stream's encoder does, in the
  // route's own words.
  if (encode::starts_a_call_twice(events)) co_return std::optional<std::string>();
  auto candidate = encode::reasoning_carrier_candidate(events, protocol);
  // The carrier's refusal is shown as the stream encoders show it: the same
  // output is refused again however often it is asked for.
  if (!candidate) co_return common::unexpected(refused_output_failure(candidate.error()));
  co_return co_await seal_reasoning_candidate(bridge, request_id, route_depth, std::move(*candidate));
}

}  // namespace respond

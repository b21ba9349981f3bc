// Non-streamed chat results: the refusal conversion, the whole bodies, the
// settlement of a collected attempt, and publication for replay.

#include "route_chat/results.h"

#include <algorithm>
#include <utility>

#include "encode/chat_body.h"
#include "encode/compact_json.h"
#include "relay/collect.h"
#include "respond/cached.h"
#include "respond/respond.h"
#include "respond/results.h"
#include "respond/sealing.h"
#include "route_road/reply.h"
#include "tool_search/presentation.h"

namespace route_chat {

using events::Event;

namespace {

void abandon(std::optional<replay::OwnerLease>& lease) {
  if (lease) lease->abandon();
}

// The whole event stream of `events` from an encoder set up as the stream
// task sets up its own.
common::Expected<std::string, errors::PublicError> chat_sse_body(const admission::Admission& admission,
                                                                 std::int64_t created,
                                                                 std::span<const Event> events,
                                                                 admission::ReasoningSwitches switches,
                                                                 const std::optional<std::string>& carrier) {
  encode::ChatSseEncoder encoder = new_chat_encoder(admission, created, switches);
  if (carrier) encoder.set_sealed_reasoning_content(*carrier);
  // An encoder's refusal is the provider's fault: its 502 is the answer, as
  // for the JSON body and on the other routes.
  return respond::whole_event_stream(encoder, events);
}

}  // namespace

encode::ChatSseEncoder new_chat_encoder(const admission::Admission& admission, std::int64_t created,
                                        admission::ReasoningSwitches switches) {
  encode::ChatSseEncoder encoder = encode::ChatSseEncoder::new_with_ignored(
      admission.request_id, admission.alias, created, admission.include_usage, admission.ignored_parameters);
  tool_search::configure_chat_encoder(encoder, tool_search::gateway_tools(admission));
  encoder.set_expose_reasoning_content(switches.exposed);
  encoder.set_display_reasoning(switches.displayed);
  return encoder;
}

common::Expected<std::string, errors::PublicError> encode_chat_sse(const admission::Admission& admission,
                                                                   std::int64_t created,
                                                                   std::span<const Event> events) {
  return chat_sse_body(admission, created, events, {}, std::nullopt);
}

boost::asio::awaitable<server::http::Response> settled_chat_response(
    waterfall::SettledAttempt settled, std::optional<replay::OwnerLease> lease,
    std::optional<std::string> client_request_id, const admission::Admission& admission, std::int64_t created,
    settlement::AttemptGuard& guard) {
  using route_road::answer_held;
  using route_road::answer_refused;
  std::vector<Event>& events = settled.events;
  waterfall::OwedAccount& account = settled.account;
  // A converted refusal forms no reasoning carrier, so its `completed` end
  // asks for none.
  const std::optional<errors::Failure> refusal = respond::convert_refusal(events);
  const admission::ServedAttempt served{settled.depth, settled.replay_repair, settled.empty_completion};
  const admission::HeaderPairs headers = admission::served_headers(admission, client_request_id, served);
  const auto render = respond::error_response;

  if (!refusal && !events.empty()) {
    if (const auto* failed = events.back().get_if<Event::Failed>()) {
      const errors::PublicError error = relay::collection_public_error(errors::Failure::boundary(failed->failure));
      if (!admission.stream) co_return co_await answer_refused(guard, std::move(account), lease, error, render);
      // The stream the client asked for, ending in the error chunk; a failed
      // answer is never kept for replay.
      auto body = encode_chat_sse(admission, created, events);
      if (!body) co_return co_await answer_refused(guard, std::move(account), lease, body.error(), render);
      abandon(lease);
      route_road::HeldAnswer held = route_road::held_plain(respond::sse_body_response(headers, std::move(*body)));
      co_return co_await answer_held(guard, std::move(account), std::move(held), render);
    }
  }

  if (admission.stream) {
    auto body = encode_chat_sse(admission, created, events);
    if (!body) co_return co_await answer_refused(guard, std::move(account), lease, body.error(), render);
    route_road::HeldAnswer held = route_road::held_sse(std::move(lease), admission.request_id, headers, std::move(*body));
    co_return co_await answer_held(guard, std::move(account), std::move(held), render);
  }
  auto completion = encode::completed_chat_body_with_carrier(admission.request_id, admission.alias, created, events,
                                                             admission.ignored_parameters, std::nullopt, false,
                                                             false);
  if (!completion) co_return co_await answer_refused(guard, std::move(account), lease, completion.error(), render);
  tool_search::annotate_chat_completion_for(completion->body, admission);
  if (completion->failure) {
    std::optional<errors::Failure> failure = errors::Failure::boundary(*completion->failure);
    const errors::PublicError error = failure->public_error();
    co_return co_await answer_refused(guard, std::move(account), lease, error, render, std::move(failure));
  }
  route_road::HeldAnswer held = route_road::held_json(std::move(lease), admission.request_id, headers, completion->body);
  co_return co_await answer_held(guard, std::move(account), std::move(held), render);
}

boost::asio::awaitable<server::http::Response> respond_from_chat_events(
    bridge::Bridge& bridge, const admission::Admission& admission, std::optional<events::Usage> usage,
    settlement::AttemptGuard& guard, std::vector<Event> events, std::vector<std::string> tool_names,
    std::optional<replay::OwnerLease> lease, std::optional<std::string> client_request_id,
    admission::ServedAttempt served, std::int64_t created, bool stream) {
  const std::optional<errors::Failure> refusal = respond::convert_refusal(events);

  // A converted refusal forms no carrier: nothing is sealed for it.
  auto sealed = co_await respond::seal_reasoning_events(bridge, admission.request_id, events, served.route_depth,
                                                        encode::CallProtocol::chat);
  if (!sealed) {
    const errors::Failure failure = sealed.error();
    co_await guard.settle("failed", std::move(tool_names), std::move(usage), failure, true);
    abandon(lease);
    co_return respond::error_response(failure.public_error());
  }
  const std::optional<std::string> carrier = std::move(*sealed);

  const admission::ReasoningSwitches switches = admission.reasoning_switches_at(served.route_depth);
  auto completion =
      encode::completed_chat_body_with_carrier(admission.request_id, admission.alias, created, events,
                                               admission.ignored_parameters, carrier, switches.exposed,
                                               switches.displayed);
  if (!completion) {
    co_await guard.settle("failed", std::move(tool_names), std::move(usage),
                          errors::Failure::boundary(respond::refused_output_failure(completion.error())), true);
    abandon(lease);
    co_return respond::error_response(completion.error());
  }
  tool_search::annotate_chat_completion_for(completion->body, admission);
  std::optional<events::Usage> settle_usage = completion->kept_usage ? completion->kept_usage : usage;

  if (completion->failure) {
    const errors::Failure failure = errors::Failure::boundary(*completion->failure);
    co_await guard.settle("failed", completion->tool_names, std::move(settle_usage), failure, true);
    abandon(lease);
    co_return respond::error_response(failure.public_error());
  }

  // The body goes out only once the attempt is settled; it is rendered
  // first, so that an answer the encoder refuses is never settled as a
  // success.
  std::string sse_body;
  if (stream) {
    auto sse = chat_sse_body(admission, created, events, switches, carrier);
    if (!sse) {
      co_await guard.settle("failed", completion->tool_names, std::move(settle_usage),
                            errors::Failure::boundary(respond::refused_output_failure(sse.error())), true);
      abandon(lease);
      co_return respond::error_response(sse.error());
    }
    sse_body = std::move(*sse);
  }

  // A keyed answer is published by the settlement's delivery once its
  // account is taken, even should this client leave meanwhile.
  const admission::HeaderPairs headers = admission::served_headers(admission, client_request_id, served);
  route_road::HeldAnswer held =
      stream ? route_road::held_sse(std::move(lease), admission.request_id, headers, std::move(sse_body))
             : route_road::held_json(std::move(lease), admission.request_id, headers, completion->body);
  const char* outcome = refusal ? "failed" : completion->incomplete ? "incomplete" : "completed";
  waterfall::OwedAccount account{outcome, completion->tool_names, std::move(settle_usage), refusal};
  co_return co_await route_road::answer_held(guard, std::move(account), std::move(held), respond::error_response);
}

}  // namespace route_chat

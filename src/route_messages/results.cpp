// Non-streamed messages results: sealing, the Anthropic message or whole
// event-stream body, the empty-completion rule and the settlement.

#include "route_messages/results.h"

#include <utility>

#include "encode/compact_json.h"
#include "respond/respond.h"
#include "respond/results.h"
#include "respond/sealing.h"
#include "route_messages/errors.h"
#include "tool_search/presentation.h"

namespace route_messages {

using events::Event;

bool usage_allows_empty(const std::optional<events::Usage>& usage) {
  const auto reports = [](const std::optional<std::uint64_t>& count) { return count && *count != 0; };
  return !usage || reports(usage->output_tokens) || reports(usage->reasoning_tokens);
}

encode_messages::MessagesSseEncoder new_messages_encoder(const admission::Admission& admission,
                                                         admission::ReasoningSwitches switches) {
  auto encoder = encode_messages::MessagesSseEncoder::new_with_ignored(admission.request_id, admission.alias,
                                                                       admission.ignored_parameters);
  tool_search::configure_messages_encoder_for(encoder, admission);
  encoder.set_expose_reasoning_content(switches.exposed);
  encoder.set_display_reasoning(switches.displayed);
  encoder.set_input_tokens_estimate(admission.input_token_estimate);
  return encoder;
}

common::Expected<std::string, errors::PublicError> encode_messages_sse(const admission::Admission& admission,
                                                                       std::span<const Event> events,
                                                                       const std::optional<std::string>& carrier,
                                                                       admission::ReasoningSwitches switches) {
  auto encoder = new_messages_encoder(admission, switches);
  if (carrier) encoder.set_sealed_reasoning_content(*carrier);
  return respond::whole_event_stream(encoder, events);
}

bool aggregated_empty_completion(std::span<const Event> events, const encode::AggregatedCompletion& completion,
                                 const std::optional<events::Usage>& usage) {
  const Event* terminal = encode::last_terminal(events);
  if (terminal == nullptr || !terminal->is<Event::Completed>()) return false;
  const boost::json::object* body = completion.body.if_object();
  if (body == nullptr) return false;
  const boost::json::value* content = body->if_contains("content");
  if (content == nullptr || !content->is_array() || !content->get_array().empty()) return false;
  return usage_allows_empty(completion.kept_usage ? completion.kept_usage : usage);
}

boost::asio::awaitable<server::http::Response> respond_from_messages_events(
    bridge::Bridge& bridge, const admission::Admission& admission, settlement::AttemptGuard& guard,
    std::vector<Event> events, std::optional<events::Usage> usage, std::vector<std::string> tool_names,
    std::size_t depth, bool replay_repair, bool stream) {
  const std::optional<errors::Failure> refusal = respond::convert_refusal(events);

  std::optional<std::string> carrier;
  if (!refusal) {
    auto sealed = co_await respond::seal_reasoning_events(bridge, admission.request_id, events, depth,
                                                          encode::CallProtocol::messages);
    if (!sealed) {
      const errors::Failure failure = sealed.error();
      co_await guard.settle("failed", std::move(tool_names), std::move(usage), failure, true);
      co_return messages_error_response(failure.public_error());
    }
    carrier = std::move(*sealed);
  }

  const admission::ReasoningSwitches switches = admission.reasoning_switches_at(depth);
  auto completion =
      tool_search::completed_messages_body_for(admission, events, carrier, switches.exposed, switches.displayed);
  if (!completion) {
    co_await guard.settle("failed", std::move(tool_names), std::move(usage),
                          errors::Failure::boundary(respond::refused_output_failure(completion.error())), true);
    co_return messages_error_response(completion.error());
  }
  std::optional<events::Usage> settle_usage = completion->kept_usage ? completion->kept_usage : usage;

  // The builder shows a refusal as its failure and no body; the refusal the
  // provider ended with is what the attempt is settled with.
  if (completion->failure && !refusal) {
    const errors::Failure failure = errors::Failure::boundary(*completion->failure);
    co_await guard.settle("failed", completion->tool_names, std::move(settle_usage), failure, true);
    co_return messages_error_response(failure.public_error());
  }
  if (refusal && !stream) {
    co_await guard.settle("failed", completion->tool_names, std::move(settle_usage), *refusal, true);
    co_return messages_error_response(errors::Failure::boundary(*refusal).public_error());
  }

  // Rendered before the settlement, so that an answer the encoder refuses is
  // never settled as a success.
  std::string sse_body;
  if (stream) {
    auto sse = encode_messages_sse(admission, events, carrier, switches);
    if (!sse) {
      co_await guard.settle("failed", completion->tool_names, std::move(settle_usage),
                            errors::Failure::boundary(respond::refused_output_failure(sse.error())), true);
      co_return messages_error_response(sse.error());
    }
    sse_body = std::move(*sse);
  }

  bool empty = false;
  bool delivered = false;
  if (refusal) {
    delivered = co_await guard.settle("failed", completion->tool_names, std::move(settle_usage), *refusal, true);
  } else if (aggregated_empty_completion(events, *completion, usage)) {
    empty = true;
    delivered = co_await guard.settle("failed", completion->tool_names, std::move(settle_usage),
                                      errors::Failure::empty_completion(), true);
  } else {
    delivered = co_await guard.settle(completion->incomplete ? "incomplete" : "completed", completion->tool_names,
                                      std::move(settle_usage), std::nullopt, true);
  }
  if (!delivered) co_return messages_error_response(errors::PublicError::internal_error());

  const admission::HeaderPairs headers =
      admission::served_headers(admission, std::nullopt, admission::ServedAttempt{depth, replay_repair, empty});
  if (stream) co_return respond::sse_body_response(headers, std::move(sse_body));
  co_return respond::json_response(200, completion->body, headers);
}

}  // namespace route_messages

// Whole messages answers: the Anthropic message or whole event-stream body
// and the empty-completion rule; the road's one ending does the rest.

#include "route_messages/results.h"

#include <utility>

#include "respond/respond.h"
#include "respond/results.h"
#include "tool_presentation/tool_search.h"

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
  tool_presentation::configure_messages_encoder_for(encoder, admission);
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

namespace {

common::Expected<encode::AggregatedCompletion, errors::PublicError> body(const route_road::Admitted& a,
                                                                         std::span<const Event> events,
                                                                         const route_road::Shown& shown) {
  return tool_presentation::completed_messages_body_for(a.admission, events, shown.carrier, shown.switches.exposed,
                                                  shown.switches.displayed);
}

common::Expected<std::string, errors::PublicError> stream(const route_road::Admitted& a,
                                                          std::span<const Event> events,
                                                          const route_road::Shown& shown) {
  return encode_messages_sse(a.admission, events, shown.carrier, shown.switches);
}

}  // namespace

const route_road::Encoders kMessagesEncoders{
    .protocol = encode::CallProtocol::messages,
    .body = body,
    .stream = stream,
    .settled_shows_reasoning = true,
    .empty = aggregated_empty_completion,
};

}  // namespace route_messages

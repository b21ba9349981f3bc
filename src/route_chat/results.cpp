#include "route_chat/results.h"

#include <utility>

#include "encode/chat_body.h"
#include "respond/results.h"
#include "tool_presentation/tool_search.h"

namespace route_chat {

using events::Event;

namespace {

// The whole event stream from an encoder set up as the stream task sets up
// its own. An encoder's refusal is the provider's fault: its 502 is the
// answer, as for the JSON body and on the other routes.
common::Expected<std::string, errors::PublicError> chat_sse(const route_road::Admitted& a,
                                                            std::span<const Event> events,
                                                            const route_road::Shown& shown) {
  encode::ChatSseEncoder encoder = new_chat_encoder(a.admission, a.created, shown.switches);
  if (shown.carrier) encoder.set_sealed_reasoning_content(*shown.carrier);
  return respond::whole_event_stream(encoder, events);
}

common::Expected<encode::AggregatedCompletion, errors::PublicError> chat_body(const route_road::Admitted& a,
                                                                              std::span<const Event> events,
                                                                              const route_road::Shown& shown) {
  const admission::Admission& admission = a.admission;
  auto completion = encode::completed_chat_body_with_carrier(
      admission.request_id, admission.alias, a.created, events, admission.ignored_parameters, shown.carrier,
      shown.switches.exposed, shown.switches.displayed);
  if (completion) tool_presentation::annotate_chat_completion_for(completion->body, admission);
  return completion;
}

}  // namespace

encode::ChatSseEncoder new_chat_encoder(const admission::Admission& admission, std::int64_t created,
                                        admission::ReasoningSwitches switches) {
  encode::ChatSseEncoder encoder = encode::ChatSseEncoder::new_with_ignored(
      admission.request_id, admission.alias, created, admission.include_usage, admission.ignored_parameters);
  tool_presentation::configure_chat_encoder(encoder, tool_presentation::gateway_tools(admission));
  encoder.set_expose_reasoning_content(switches.exposed);
  encoder.set_display_reasoning(switches.displayed);
  return encoder;
}

const route_road::Encoders kChatEncoders{
    .protocol = encode::CallProtocol::chat,
    .body = chat_body,
    .stream = chat_sse,
};

}  // namespace route_chat

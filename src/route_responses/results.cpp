#include "route_responses/results.h"

#include "responses_retention/continuation/continuation.h"
#include "responses_retention/retention.h"
#include "tool_presentation/tool_search.h"

namespace route_responses {

namespace asio = boost::asio;
using events::Event;

namespace {

common::Expected<encode::AggregatedCompletion, errors::PublicError> body(const route_road::Admitted& a,
                                                                         std::span<const Event> events,
                                                                         const route_road::Shown& shown) {
  return tool_presentation::completed_responses_body_for(a.admission, shown.depth, a.created, events, shown.carrier);
}

common::Expected<std::string, errors::PublicError> stream(const route_road::Admitted& a,
                                                          std::span<const Event> events,
                                                          const route_road::Shown& shown) {
  return tool_presentation::encode_responses_sse(a.admission, shown.depth, a.created, events, shown.carrier);
}

// The collected answer is remembered for continuation. It is paid for once
// settled: a continuation that could not be stored does not take it from the
// client.
asio::awaitable<void> remember(const route_road::Admitted& a, std::span<const Event> events,
                               const std::optional<std::string>& carrier) {
  responses_retention::ResponsesRetention retention;
  for (const Event& e : events) retention.track(e);
  auto remembered = co_await responses_retention::remember_continuation(a.state, a.admission.request_id, retention,
                                                                        carrier, a.deadline);
  if (!remembered) responses_retention::log_not_remembered(a.admission.request_id, remembered.error());
}

}  // namespace

const route_road::Encoders kResponsesEncoders{
    .protocol = encode::CallProtocol::responses,
    .body = body,
    .stream = stream,
    .rendered = remember,
};

}  // namespace route_responses

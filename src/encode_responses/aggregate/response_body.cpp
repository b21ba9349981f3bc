/*
 * Produces the body of a non-streamed reply by replaying collected events through the streaming
 * encoder and taking the response object it ends with. Tool names and usage are gathered straight
 * from the events first, so a list ending in failure still reports them. The encoder is then set
 * up, started and fed until it turns terminal. Its held frames are dropped between steps, because
 * feed() refuses to run while frames are queued. Refusals from the encoder reach the caller as
 * errors.
 */
#include "encode_responses/aggregate/response_body.h"

#include <utility>

namespace encode_responses::aggregate {

namespace {

using events::Event;

errors::PublicError no_terminal_frame() {
  return errors::PublicError::make(502, "all_routes_failed", "Responses encoding produced no terminal result.",
                                   "api_error");
}

// Hosted items the provider ran, by item type: "web_search_call" and the like.
bool hosted_tool_type(std::string_view type) { return type.size() >= 5 && type.ends_with("_call"); }

}  // namespace

common::Expected<encode::AggregatedCompletion, errors::PublicError> completed_responses_body_with_gateway_tools(
    std::string_view seed, std::string model, std::int64_t created_at, envelope::ResponsesEnvelope envelope,
    std::span<const Event> events, const std::optional<std::string>& reasoning_carrier,
    const std::optional<web_search::WebSearchAdmission>& web_search,
    const std::optional<ToolSearchPrelude>& tool_search_prelude) {
  // A list without a terminal event is turned down before any encoding starts.
  const Event* last_terminal = encode::last_terminal(events);
  if (last_terminal == nullptr) return common::unexpected(encode::missing_terminal());

  encode::AggregatedCompletion result;
  result.kept_usage = encode::last_complete_usage(events);
  for (const Event& e : events) {
    if (const auto* done = e.get_if<Event::ToolCallCompleted>()) {
      encode::note_tool_name(result.tool_names, done->call.name);
    } else if (const auto* hosted = e.get_if<Event::HostedToolItemCompleted>();
               hosted != nullptr && hosted_tool_type(hosted->item_type)) {
      encode::note_tool_name(result.tool_names, hosted->item_type);
    }
  }
  if (const auto* failed = last_terminal->get_if<Event::Failed>()) {
    result.body = nullptr;
    result.failure = failed->failure;
    return result;
  }

  ResponsesSseEncoder encoder(seed, std::move(model), created_at, std::move(envelope));
  // start() plays the web search and tool search preludes, so both must be set before it runs.
  encoder.set_web_search(web_search);
  encoder.set_tool_search_prelude(tool_search_prelude);
  if (reasoning_carrier) {
    if (auto assigned = encoder.assign_reasoning_carrier(*reasoning_carrier); !assigned) {
      return common::unexpected(std::move(assigned).error());
    }
  }
  // The closing frames are never built: only the response object is
  // wanted, and the items keep what it shows.
  encoder.hold_closings();
  if (auto opened = encoder.start(); !opened) return common::unexpected(std::move(opened).error());
  encoder.drop_held_frames();
  for (const Event& e : events) {
    auto fed = encoder.feed(e);
    if (!fed) return common::unexpected(std::move(fed).error());
    // feed() would refuse an event after the terminal, so the loop ends here. The frames still
    // held do not matter: finished_response() rebuilds the object from the encoder's state.
    if (encoder.terminal()) break;
    encoder.drop_held_frames();
  }
  std::optional<boost::json::object> response = encoder.finished_response();
  if (!response) return common::unexpected(no_terminal_frame());
  result.body = std::move(*response);
  result.incomplete = last_terminal->is<Event::Incomplete>();
  return result;
}

}  // namespace encode_responses::aggregate

#include "route_messages/messages.h"

#include <utility>

#include "errors/failure.h"
#include "relay/collect.h"
#include "respond/respond.h"
#include "respond/results.h"
#include "route_messages/errors.h"
#include "route_messages/results.h"
#include "route_messages/stream.h"
#include "route_road/collected.h"
#include "route_road/reply.h"
#include "route_road/stream_start.h"
#include "tool_search/presentation.h"

namespace route_messages {

namespace asio = boost::asio;
using server::http::Response;

namespace {

asio::awaitable<void> stream(respond::StreamTaskInputs inputs, const route_road::Admitted&) {
  return stream_messages(std::move(inputs));
}

const route_road::Answers kMessagesAnswers{settled_messages_response, completed_messages, guarded_messages, stream};

}  // namespace

asio::awaitable<Response> settled_messages_response(route_road::Admitted& a, waterfall::SettledAttempt settled) {
  using route_road::answer_held;
  using route_road::answer_refused;
  const admission::HeaderPairs served = admission::served_headers(
      a.admission, std::nullopt,
      admission::ServedAttempt{settled.depth, settled.replay_repair, settled.empty_completion});
  std::vector<events::Event>& events = settled.events;
  waterfall::OwedAccount& account = settled.account;
  const auto render = messages_error_response;
  const bool refusal = respond::convert_refusal(events).has_value();
  const events::Event::Failed* failed = events.empty() ? nullptr : events.back().get_if<events::Event::Failed>();
  admission::ReasoningSwitches switches;
  if (!refusal && failed != nullptr && !a.admission.stream) {
    const errors::PublicError error = relay::collection_public_error(errors::Failure::boundary(failed->failure));
    co_return co_await answer_refused(*a.guard, std::move(account), a.lease, error, render);
  }
  if (refusal || failed == nullptr) switches = a.admission.reasoning_switches_at(settled.depth);
  if (a.admission.stream) {
    auto body = encode_messages_sse(a.admission, events, std::nullopt, switches);
    if (!body) co_return co_await answer_refused(*a.guard, std::move(account), a.lease, body.error(), render);
    route_road::HeldAnswer held = route_road::held_plain(respond::sse_body_response(served, std::move(*body)));
    co_return co_await answer_held(*a.guard, std::move(account), std::move(held), render);
  }
  auto aggregated =
      tool_search::completed_messages_body_for(a.admission, events, std::nullopt, switches.exposed, switches.displayed);
  if (!aggregated) co_return co_await answer_refused(*a.guard, std::move(account), a.lease, aggregated.error(), render);
  if (aggregated->failure) {
    std::optional<errors::Failure> failure = errors::Failure::boundary(*aggregated->failure);
    const errors::PublicError error = failure->public_error();
    co_return co_await answer_refused(*a.guard, std::move(account), a.lease, error, render, std::move(failure));
  }
  route_road::HeldAnswer held = route_road::held_plain(respond::json_response(200, aggregated->body, served));
  co_return co_await answer_held(*a.guard, std::move(account), std::move(held), render);
}

asio::awaitable<Response> completed_messages(route_road::Admitted& a,
                                             std::unique_ptr<waterfall::CommittedAttempt> attempt) {
  route_road::Events events = co_await route_road::collect(a, *attempt);
  if (!events) co_return messages_error_response(events.error());
  co_return co_await respond_from_messages_events(*a.state.bridge, a.admission, *a.guard, std::move(*events), attempt->usage,
                                                  attempt->tool_names, attempt->depth, attempt->replay_repair,
                                                  false);
}

asio::awaitable<Response> guarded_messages(route_road::Admitted& a,
                                           std::unique_ptr<waterfall::CommittedAttempt> attempt) {
  route_road::Events events = co_await route_road::collect(a, *attempt);
  if (!events) co_return messages_error_response(events.error());
  route_road::Events released = co_await route_road::guard_output(a, *attempt, std::move(*events));
  if (!released) co_return messages_error_response(released.error());
  co_return co_await respond_from_messages_events(*a.state.bridge, a.admission, *a.guard, std::move(*released), attempt->usage,
                                                  attempt->tool_names, attempt->depth, attempt->replay_repair,
                                                  a.admission.stream);
}

asio::awaitable<Response> messages(server::AppState state, server::http::Request& request) {
  co_return co_await route_road::handle(std::move(state), request, kMessagesSurface, kMessagesAnswers);
}

}  // namespace route_messages

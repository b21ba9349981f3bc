#include "route_responses/results.h"

#include <utility>

#include "relay/collect.h"
#include "respond/respond.h"
#include "respond/results.h"
#include "respond/sealing.h"
#include "responses_retention/continuation/continuation.h"
#include "responses_retention/retention.h"
#include "route_road/collected.h"
#include "route_road/reply.h"
#include "tool_search/presentation.h"

namespace route_responses {

namespace asio = boost::asio;
using events::Event;
using server::http::Response;

namespace {

void abandon(std::optional<replay::OwnerLease>& lease) {
  if (lease) lease->abandon();
}

}  // namespace

asio::awaitable<Response> settled_responses_response(waterfall::SettledAttempt settled,
                                                     std::optional<replay::OwnerLease> lease,
                                                     std::optional<std::string> client_request_id,
                                                     const admission::Admission& admission, std::int64_t created,
                                                     settlement::AttemptGuard& guard) {
  using route_road::answer_held;
  using route_road::answer_refused;
  std::vector<Event>& events = settled.events;
  waterfall::OwedAccount& account = settled.account;
  const auto render = respond::error_response;
  // A refusal is settled as the ladder decided; only its text is shown.
  const bool refusal = respond::convert_refusal(events).has_value();
  const Event::Failed* failed = refusal || events.empty() ? nullptr : events.back().get_if<Event::Failed>();
  if (failed != nullptr && !admission.stream) {
    const errors::PublicError error = relay::collection_public_error(errors::Failure::boundary(failed->failure));
    co_return co_await answer_refused(guard, std::move(account), lease, error, render);
  }
  const admission::HeaderPairs served = admission::served_headers(
      admission, client_request_id,
      admission::ServedAttempt{settled.depth, settled.replay_repair, settled.empty_completion});
  if (admission.stream) {
    auto body = tool_search::encode_responses_sse(admission, settled.depth, created, events, std::nullopt);
    if (!body) co_return co_await answer_refused(guard, std::move(account), lease, body.error(), render);
    // The stream the client asked for, ending in its failure frames; a
    // failed answer is never kept for replay.
    if (failed != nullptr) {
      abandon(lease);
      route_road::HeldAnswer held = route_road::held_plain(respond::sse_body_response(served, std::move(*body)));
      co_return co_await answer_held(guard, std::move(account), std::move(held), render);
    }
    route_road::HeldAnswer held = route_road::held_sse(std::move(lease), admission.request_id, served, std::move(*body));
    co_return co_await answer_held(guard, std::move(account), std::move(held), render);
  }
  auto aggregate = tool_search::completed_responses_body_for(admission, settled.depth, created, events, std::nullopt);
  if (!aggregate) co_return co_await answer_refused(guard, std::move(account), lease, aggregate.error(), render);
  if (aggregate->failure) {
    std::optional<errors::Failure> failure = errors::Failure::boundary(*aggregate->failure);
    const errors::PublicError error = failure->public_error();
    co_return co_await answer_refused(guard, std::move(account), lease, error, render, std::move(failure));
  }
  route_road::HeldAnswer held = route_road::held_json(std::move(lease), admission.request_id, served, aggregate->body);
  co_return co_await answer_held(guard, std::move(account), std::move(held), render);
}

asio::awaitable<Response> respond_from_responses_events(
    const server::AppState& state, const admission::Admission& admission, settlement::AttemptGuard& guard,
    admission::ServedAttempt served, std::vector<Event> events, std::optional<events::Usage> usage,
    std::vector<std::string> tool_names, std::int64_t created, std::optional<replay::OwnerLease> lease,
    std::optional<std::string> client_request_id, bool stream, std::chrono::steady_clock::time_point deadline,
    std::shared_ptr<runtime::Event> settling) {
  const std::optional<errors::Failure> refusal = respond::convert_refusal(events);

  auto sealed = co_await respond::seal_reasoning_events(*state.bridge, admission.request_id, events,
                                                           served.route_depth, encode::CallProtocol::responses);
  if (!sealed) {
    const errors::Failure failure = errors::Failure::boundary(sealed.error());
    co_await guard.settle("failed", std::move(tool_names), std::move(usage), failure, true);
    abandon(lease);
    co_return respond::error_response(failure.public_error());
  }
  const std::optional<std::string> carrier = std::move(*sealed);

  auto aggregate = tool_search::completed_responses_body_for(admission, served.route_depth, created, events, carrier);
  if (!aggregate) {
    co_await guard.settle("failed", std::move(tool_names), std::move(usage),
                          errors::Failure::boundary(respond::refused_output_failure(aggregate.error())), true);
    abandon(lease);
    co_return respond::error_response(aggregate.error());
  }
  std::optional<events::Usage> settle_usage = aggregate->kept_usage ? aggregate->kept_usage : usage;
  if (aggregate->failure) {
    const errors::Failure failure = errors::Failure::boundary(*aggregate->failure);
    co_await guard.settle("failed", aggregate->tool_names, std::move(settle_usage), failure, true);
    abandon(lease);
    co_return respond::error_response(failure.public_error());
  }

  // The whole event stream is rendered before the attempt is settled, so
  // that an answer the encoder refuses is never settled as a success.
  std::string sse_body;
  if (stream) {
    auto sse = tool_search::encode_responses_sse(admission, served.route_depth, created, events, carrier);
    if (!sse) {
      co_await guard.settle("failed", aggregate->tool_names, std::move(settle_usage),
                            errors::Failure::boundary(respond::refused_output_failure(sse.error())), true);
      abandon(lease);
      co_return respond::error_response(sse.error());
    }
    sse_body = std::move(*sse);
  }

  responses_retention::ResponsesRetention retention;
  for (const Event& e : events) retention.track(e);
  auto remembered =
      co_await responses_retention::remember_continuation(state, admission.request_id, retention, carrier, deadline);

  // A keyed answer is published by the settlement's delivery once its
  // account is taken, even should this client leave meanwhile.
  const admission::HeaderPairs headers = admission::served_headers(admission, client_request_id, served);
  route_road::HeldAnswer held =
      stream ? route_road::held_sse(std::move(lease), admission.request_id, headers, std::move(sse_body))
             : route_road::held_json(std::move(lease), admission.request_id, headers, aggregate->body);
  // The answer follows its account (the guard tells a reader with a
  // deadline of its own to wait for it).
  held.response.settling = std::move(settling);
  // The answer is paid for once settled: a continuation that could not be
  // stored does not take it from the client.
  if (!remembered) responses_retention::log_not_remembered(admission.request_id, remembered.error());
  const char* outcome = refusal ? "failed" : aggregate->incomplete ? "incomplete" : "completed";
  waterfall::OwedAccount account{outcome, aggregate->tool_names, std::move(settle_usage), refusal};
  co_return co_await route_road::answer_held(guard, std::move(account), std::move(held), respond::error_response);
}

asio::awaitable<Response> completed_responses(route_road::Admitted& a,
                                              std::unique_ptr<waterfall::CommittedAttempt> attempt) {
  route_road::Events events = co_await route_road::collect(a, *attempt);
  if (!events) co_return a.surface->render(events.error());
  co_return co_await respond_from_responses_events(a.state, a.admission, *a.guard, route_road::served_facts(*attempt),
                                                   std::move(*events), attempt->usage, attempt->tool_names, a.created,
                                                   std::move(a.lease), a.client_request_id, false, a.deadline,
                                                   a.settling);
}

asio::awaitable<Response> guarded_responses(route_road::Admitted& a,
                                            std::unique_ptr<waterfall::CommittedAttempt> attempt) {
  route_road::Events events = co_await route_road::collect(a, *attempt);
  if (!events) co_return a.surface->render(events.error());
  route_road::Events released = co_await route_road::guard_output(a, *attempt, std::move(*events));
  if (!released) co_return a.surface->render(released.error());
  co_return co_await respond_from_responses_events(a.state, a.admission, *a.guard, route_road::served_facts(*attempt),
                                                   std::move(*released), attempt->usage, attempt->tool_names,
                                                   a.created, std::move(a.lease), a.client_request_id,
                                                   a.admission.stream, a.deadline, a.settling);
}

}  // namespace route_responses

#include "route_chat/chat.h"

#include <utility>


#include "admission/permit/permit.h"
#include "respond/respond.h"
#include "route_chat/chat_stream.h"
#include "route_chat/results.h"
#include "route_road/collected.h"
#include "route_road/stream_start.h"

namespace route_chat {

namespace asio = boost::asio;
using server::http::Response;

const route_road::Surface kChatSurface = [] {
  route_road::Surface s;
  s.replayable = true;
  s.chat_probabilities = true;
  s.key = respond::bearer_key;
  s.render = respond::error_response;
  s.wire_drift = admission::wire_drift_response;
  return s;
}();

namespace {

asio::awaitable<Response> settled(route_road::Admitted& a, waterfall::SettledAttempt attempt) {
  co_return co_await settled_chat_response(std::move(attempt), std::move(a.lease), a.client_request_id, a.admission,
                                           a.created, *a.guard);
}

// Not a coroutine: the task's inputs are built outside any co_await.
asio::awaitable<void> stream(respond::StreamTaskInputs inputs, const route_road::Admitted& a) {
  return chat_stream::stream_response(chat_stream::ChatStreamInputs{std::move(inputs), a.created});
}

const route_road::Answers kChatAnswers{settled, completed_response, guarded_chat_response, stream};

}  // namespace

asio::awaitable<Response> completed_response(route_road::Admitted& a,
                                             std::unique_ptr<waterfall::CommittedAttempt> attempt) {
  route_road::Events events = co_await route_road::collect(a, *attempt);
  if (!events) co_return a.surface->render(events.error());
  co_return co_await respond_from_chat_events(*a.state.bridge, a.admission, attempt->usage, *a.guard, std::move(*events),
                                              attempt->tool_names, std::move(a.lease), a.client_request_id,
                                              route_road::served_facts(*attempt), a.created, false);
}

asio::awaitable<Response> guarded_chat_response(route_road::Admitted& a,
                                                std::unique_ptr<waterfall::CommittedAttempt> attempt) {
  route_road::Events events = co_await route_road::collect(a, *attempt);
  if (!events) co_return a.surface->render(events.error());
  route_road::Events released = co_await route_road::guard_output(a, *attempt, std::move(*events));
  if (!released) co_return a.surface->render(released.error());
  co_return co_await respond_from_chat_events(*a.state.bridge, a.admission, attempt->usage, *a.guard, std::move(*released),
                                              attempt->tool_names, std::move(a.lease), a.client_request_id,
                                              route_road::served_facts(*attempt), a.created, a.admission.stream);
}

asio::awaitable<Response> chat(server::AppState state, server::http::Request& request) {
  co_return co_await route_road::handle(std::move(state), request, kChatSurface, kChatAnswers);
}

}  // namespace route_chat

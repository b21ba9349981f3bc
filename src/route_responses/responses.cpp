#include "route_responses/responses.h"

#include <utility>

#include "respond/respond.h"
#include "route_responses/results.h"
#include "route_responses/stream.h"
#include "route_road/stream_start.h"

namespace route_responses {

namespace asio = boost::asio;
using server::http::Response;

namespace {

const route_road::Surface kResponsesSurface = [] {
  route_road::Surface s;
  s.name = "responses";
  s.replayable = true;
  s.responses_shape = true;
  s.remembers = true;
  s.key = respond::bearer_key;
  s.render = respond::error_response;
  return s;
}();

// Not a coroutine: the task's inputs are built outside any co_await.
asio::awaitable<void> stream(respond::StreamTaskInputs inputs, const route_road::Admitted& a) {
  return stream_responses(ResponsesStreamInputs{std::move(inputs), a.state, a.created});
}

const route_road::Answers kResponsesAnswers{&kResponsesEncoders, stream};

}  // namespace

asio::awaitable<Response> responses(server::AppState state, server::http::Request& request) {
  co_return co_await route_road::handle(std::move(state), request, kResponsesSurface, kResponsesAnswers);
}

}  // namespace route_responses

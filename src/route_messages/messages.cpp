#include "route_messages/messages.h"

#include <utility>

#include "respond/respond.h"
#include "route_messages/results.h"
#include "route_messages/stream.h"
#include "route_road/stream_start.h"

namespace route_messages {

namespace asio = boost::asio;
using server::http::Response;

namespace {

asio::awaitable<void> stream(respond::StreamTaskInputs inputs, const route_road::Admitted&) {
  return stream_messages(std::move(inputs));
}

const route_road::Answers kMessagesAnswers{&kMessagesEncoders, stream};

}  // namespace

asio::awaitable<Response> messages(server::AppState state, server::http::Request& request) {
  co_return co_await route_road::handle(std::move(state), request, kMessagesSurface, kMessagesAnswers);
}

}  // namespace route_messages

#include "route_chat/chat.h"

#include <utility>


#include "respond/respond.h"
#include "route_chat/chat_stream.h"
#include "route_chat/results.h"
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
  return s;
}();

namespace {

// Not a coroutine: the task's inputs are built outside any co_await.
asio::awaitable<void> stream(respond::StreamTaskInputs inputs, const route_road::Admitted& a) {
  return chat_stream::stream_response(chat_stream::ChatStreamInputs{std::move(inputs), a.created});
}

const route_road::Answers kChatAnswers{&kChatEncoders, stream};

}  // namespace

asio::awaitable<Response> chat(server::AppState state, server::http::Request& request) {
  co_return co_await route_road::handle(std::move(state), request, kChatSurface, kChatAnswers);
}

}  // namespace route_chat

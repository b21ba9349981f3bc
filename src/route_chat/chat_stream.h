#pragma once
// The task that fills a streamed chat-completions answer: chat chunks from
// the committed attempt's events, published for replay when the request
// owns an idempotency key.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "respond/stream_task.h"

namespace route_chat::chat_stream {

// Everything the chat route moves into the task.
struct ChatStreamInputs {
  respond::StreamTaskInputs task;
  // The "created" of every chunk: Unix seconds.
  std::int64_t created = 0;
};

// Spawned by the route after it answered the response head.
boost::asio::awaitable<void> stream_response(ChatStreamInputs inputs);

}  // namespace route_chat::chat_stream

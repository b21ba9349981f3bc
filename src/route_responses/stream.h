#pragma once
// The task that fills a streamed Responses answer: Responses events from the
// committed attempt's events, the output retained and remembered for
// continuation before the attempt is settled, and the answer published for
// replay when the request owns an idempotency key.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "respond/stream_task.h"
#include "server/app_state.h"

namespace route_responses {

// Everything the Responses route moves into the task.
struct ResponsesStreamInputs {
  respond::StreamTaskInputs task;
  // Its bridge takes the "remember" call.
  server::AppState state;
  // The "created_at" of the response object: Unix seconds.
  std::int64_t created = 0;
};

// Spawned by the route after it answered the response head.
boost::asio::awaitable<void> stream_responses(ResponsesStreamInputs inputs);

}  // namespace route_responses

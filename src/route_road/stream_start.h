#pragma once
// The response-building half of a streamed answer: the body channel, the
// served headers, and everything the request holds moved into its stream
// task's inputs. The route spawns its task and answers the head at once.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "respond/stream_task.h"
#include "route_road/ending.h"
#include "route_road/road.h"
#include "waterfall/records.h"

namespace route_road {

struct StreamStart {
  respond::StreamTaskInputs inputs;
  // 200, the event-stream content type, then the served headers in served
  // order; the body is what the task sends.
  Response head;
};

// Takes the admission, guard, permit and lease out of `admitted`.
StreamStart start_stream(Admitted& admitted, std::unique_ptr<waterfall::CommittedAttempt> attempt,
                         bool incremental);

// How a route renders each outcome of the shared road: a whole answer
// through the one ending with the route's encoders, a live stream through
// its stream task.
struct Answers {
  const Encoders* encoders = nullptr;
  // The stream task of the route, to be spawned; what it needs of the
  // request beyond `inputs` is copied from `admitted` before it returns.
  boost::asio::awaitable<void> (*stream)(respond::StreamTaskInputs inputs, const Admitted& admitted) = nullptr;
};

// A whole model-route handler: the road, then the answer its outcome
// chooses, captured.
boost::asio::awaitable<Response> handle(server::AppState state, Request& request, const Surface& surface,
                                        const Answers& answers);

}  // namespace route_road

/*
 * Turns a request's attempt outcome into its HTTP response, for the routes that share the road.
 * The request travels to its outcome first; a response that comes back instead is returned as it
 * is, without capture. An outcome is then refused, answered as settled, collected whole, or
 * streamed by a detached task that takes over the request's resources. Whatever that step gives
 * passes through the capture tee last.
 */
#include "route_road/stream_start.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "respond/cached.h"
#include "route_road/collected.h"

namespace route_road {

// Needs `a.permit` and `a.guard` engaged, as both are dereferenced. Afterwards `a` no longer owns
// its budget, admission, permit, guard or lease, so whatever the head needs from the admission or
// the attempt is worked out before the moves.
StreamStart start_stream(Admitted& a, std::unique_ptr<waterfall::CommittedAttempt> attempt, bool incremental) {
  auto [sender, receiver] = server::http::make_body_channel();
  admission::HeaderPairs served = admission::served_headers(a.admission, a.client_request_id, served_facts(*attempt));
  Response head = stream_head(served, std::move(receiver));
  head.settling = a.settling;
  // A rung timeout of 0 gives 1 ms, 100000 s is cut to 86400 s, and a depth outside the route
  // gives 60 s.
  const Clock::duration allowance = collect_time(a.admission, attempt->depth);
  // Copied, since the admission that holds it is moved away in the initializer below.
  std::string request_id = a.admission.request_id;
  respond::StreamTaskInputs inputs{
      .budget = std::move(a.budget),
      .admission = std::make_unique<admission::Admission>(std::move(a.admission)),
      .sender = std::move(sender),
      // Counted before the head goes out, so a drain that starts now waits
      // for this stream.
      .active = respond::ActiveShare(a.state.active_tasks),
      .permit = std::move(*a.permit),
      .guard = std::move(*a.guard),
      .lease = std::move(a.lease),
      .attempt = std::move(attempt),
      .bridge = a.state.bridge,
      .request_id = std::move(request_id),
      .served_headers = respond::sorted_header_pairs(std::move(served)),
      .deadline = a.deadline,
      .collect_time = allowance,
      .incremental = incremental,
  };
  // Moving out of an optional leaves it engaged with a moved-from value; the resets make `a` show
  // that it holds none.
  a.permit.reset();
  a.guard.reset();
  a.lease.reset();
  return StreamStart{std::move(inputs), std::move(head)};
}

namespace {

boost::asio::awaitable<Response> answer(Admitted& a, const Answers& answers) {
  if (auto* error = std::get_if<errors::PublicError>(&a.outcome)) co_return refuse(a, *error);
  if (auto* settled = std::get_if<waterfall::SettledAttempt>(&a.outcome)) {
    co_return co_await settled_answer(a, std::move(*settled), *answers.encoders);
  }
  auto attempt = std::move(std::get<std::unique_ptr<waterfall::CommittedAttempt>>(a.outcome));
  // Decided while the attempt is still here: each way below moves it on.
  const Departure departure = route_road::departure(a.admission, attempt->depth);
  switch (departure.way) {
    case Way::stream: {
      StreamStart start = start_stream(a, std::move(attempt), departure.incremental);
      // The task is made outside any co_await expression: g++ 12 may
      // destroy temporaries of such an expression twice.
      auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(executor, answers.stream(std::move(start.inputs), a), boost::asio::detached);
      co_return std::move(start.head);
    }
    case Way::collected:
      co_return co_await collected_answer(a, std::move(attempt), false, *answers.encoders);
    case Way::guarded:
      break;
  }
  // The guarded way differs from the collected one only in the `true` passed here.
  co_return co_await collected_answer(a, std::move(attempt), true, *answers.encoders);
}

}  // namespace

boost::asio::awaitable<Response> handle(server::AppState state, Request& request, const Surface& surface,
                                        const Answers& answers) {
  Arrival arrival = co_await travel(std::move(state), request, surface);
  if (auto* early = std::get_if<Response>(&arrival)) co_return std::move(*early);
  Admitted& admitted = std::get<Admitted>(arrival);
  Response response = co_await answer(admitted, answers);
  // Works after a stream start too: the tee uses the collector and `capture_request_id`, kept in
  // `admitted` apart from the moved admission.
  co_return co_await captured(admitted, std::move(response));
}

}  // namespace route_road

#include "route_responses_ws/session.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/clock.h"
#include "common/saturating.h"
#include "jsonio/budget.h"
#include "respond/request_budget.h"
#include "respond/respond.h"
#include "route_responses_ws/frame.h"
#include "route_responses_ws/frame_body.h"
#include "route_responses_ws/in_flight.h"
#include "route_responses_ws/relay.h"
#include "route_responses_ws/relay_frames.h"
#include "runtime/blocking.h"
#include "runtime/event.h"

namespace route_responses_ws {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using server::http::Request;
using server::http::Response;

namespace {

constexpr std::uint16_t kMessageTooBig = 1009;
constexpr std::uint16_t kGoingAway = 1001;
constexpr std::string_view kPendingLimit = "Pending request limit exceeded";

Request in_process_request(const Session& session, server::http::BodySource& body) {
  Request r;
  r.method = "POST";
  r.path = "/v1/responses";
  r.headers = session.headers;
  r.protocol = server::http::Protocol::http1;
  r.peer_address = session.peer_address;
  r.peer_is_local = session.peer_is_local;
  r.body = &body;
  return r;
}

// The next message while idle, or none when the client is gone; the
// server's stop wins over a message that is still to come.
struct Stopping {};
net::awaitable<std::variant<std::optional<Message>, Stopping>> next_idle(Socket& socket, const Session& session) {
  auto received = socket.receive();
  auto stopped = session.stopping->wait();
  auto raced = co_await (std::move(received) || std::move(stopped));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return Stopping{};
}

net::awaitable<void> close_with(Socket& socket, std::uint16_t code, std::string_view reason,
                                Clock::time_point deadline) {
  Outgoing close = CloseFrame{code, std::string(reason)};
  co_await send_frame(socket, std::move(close), deadline);
}

}  // namespace

Clock::time_point frame_deadline(const server::AppState& state) {
  const Clock::time_point now = Clock::now();
  // A timeout too large to add is no deadline at all.
  return common::saturating_add(now, Clock::duration(state.request_timeout));
}

net::awaitable<bool> send_prewarm_ack(Socket& socket, Clock::time_point deadline, const boost::json::object& frame) {
  PrewarmReply reply = prewarm_reply(frame, common::unix_seconds_now(), PREWARM_SEQUENCE);
  for (std::string& text : reply.frames) {
    Outgoing out = std::move(text);
    if (co_await send_frame(socket, std::move(out), deadline)) co_return true;
  }
  if (reply.error) co_return co_await send_public_error(socket, deadline, *reply.error);
  co_return false;
}

net::awaitable<bool> handle_frame(const Session& session, Socket& socket, PendingFrames& pending, std::string text,
                                  Clock::time_point deadline) {
  // The frame is a request body from here on: counted before anything is
  // made from it, its parse charged beside it.
  FrameBody body(std::move(text), session.state.body_bytes);
  if (body.refused()) co_return co_await send_public_error(socket, deadline, respond::over_budget_error());
  std::optional<std::string> in_process;
  {
    respond::RequestBudget budget(&body);
    jsonio::Claim parse(&budget);
    // Read off the loop for a large frame; one that could not be read
    // there (out of memory) is the budget's refusal.
    FrameDecision decision = Refusal{respond::over_budget_error()};
    co_await runtime::run_over(body.text().size(), [&] { decision = decide_frame(body.text(), &parse); });
    if (const Refusal* refusal = std::get_if<Refusal>(&decision)) {
      co_return co_await send_public_error(socket, deadline, refusal->error);
    }
    if (const Prewarm* prewarm = std::get_if<Prewarm>(&decision)) {
      co_return co_await send_prewarm_ack(socket, deadline, prewarm->frame);
    }
    in_process = std::move(std::get<InProcess>(decision).body);
  }
  // The rewritten frame takes the text's place; the route charges what it
  // derives from it against the same count.
  if (body.replace(std::move(*in_process))) {
    co_return co_await send_public_error(socket, deadline, respond::over_budget_error());
  }
  Request request = in_process_request(session, body);
  request.settling = std::make_shared<runtime::Event>();
  server::AppState state = session.state;
  auto step = session.handler(std::move(state), request);
  // The request keeps its own deadline; its answer made there (an error, a
  // stream's last frames) has the last frames' grace to come, and as long
  // again to be passed on. An answer held whole until its account is taken
  // is waited for past it once that settle began, as a stream's end is.
  const Clock::time_point answered_by =
      common::saturating_add(deadline, Clock::duration(2 * respond::kLastFramesGrace));
  std::optional<Response> response =
      co_await while_connected(socket, pending, answered_by, std::move(step), request.settling.get());
  if (!response) co_return true;
  // Whatever the answer is (an error included), it follows its account.
  if (!response->settling) response->settling = request.settling;
  co_return co_await relay_response(socket, pending, answered_by, std::move(*response));
}

net::awaitable<void> serve_socket(Socket& socket, const Session& session) {
  FrameQueueBudget queue_budget(session.state.body_bytes);
  PendingFrames pending(&queue_budget);
  while (true) {
    if (session.stopping->is_set()) {
      co_await close_with(socket, kGoingAway, "", Clock::now() + kSendBound);
      co_return;
    }
    std::optional<Message> message = pending.pop();
    if (!message) {
      auto next = co_await next_idle(socket, session);
      if (std::holds_alternative<Stopping>(next)) continue;
      message = std::move(std::get<0>(next));
      if (!message) co_return;
    }
    const Clock::time_point deadline = frame_deadline(session.state);
    if (message->over_budget) {
      if (co_await send_public_error(socket, deadline, respond::over_budget_error())) co_return;
      continue;
    }
    if (message->kind == MessageKind::binary) {
      const errors::PublicError refused = binary_frame_refused();
      if (co_await send_public_error(socket, deadline, refused)) co_return;
      continue;
    }
    if (co_await handle_frame(session, socket, pending, std::move(message->payload), deadline)) {
      // Sends went out as they were made: only an overflow has more to say.
      if (pending.overflowed()) co_await close_with(socket, kMessageTooBig, kPendingLimit, deadline);
      co_return;
    }
  }
}

}  // namespace route_responses_ws

#include "respond/permit.h"

#include <boost/asio/this_coro.hpp>

#include "capture/port.h"
#include "errors/failure.h"
#include "errors/public_error.h"
#include "metrics/metrics.h"
#include "respond/control_plane.h"
#include "respond/respond.h"
#include "runtime/blocking.h"

namespace respond {

namespace {

using Clock = std::chrono::steady_clock;

errors::Failure queue_deadline_failure() {
  return errors::Failure::make(errors::FailureClass::timeout, "gateway execution queue deadline exceeded");
}

errors::Failure draining_failure() {
  return errors::Failure::make(errors::FailureClass::cancelled,
                               "gateway is draining and is not accepting new requests");
}

}  // namespace

errors::Failure wire_drift_failure() {
  return errors::Failure::make(errors::FailureClass::internal, "gateway admission wire contract failed");
}

errors::PublicError draining_error() {
  errors::PublicError e = errors::PublicError::make(
      503, "gateway_draining",
      "The gateway is draining and is not accepting new requests. Retry after the delay in the "
      "Retry-After header.",
      "api_error");
  e.retry_after_seconds = 10;
  return e;
}

void drop_unserved_capture(const server::AppState& state, std::string_view request_id) {
  capture::drop_unserved(state.capture, request_id);
}

settlement::AttemptGuard new_guard(std::shared_ptr<bridge::Bridge> bridge,
                                   std::shared_ptr<settlement::ActiveCounter> active, std::string request_id,
                                   Clock::time_point started) {
  return settlement::AttemptGuard(std::move(bridge), std::move(active), std::move(request_id), started);
}

boost::asio::awaitable<common::Expected<runtime::Permit, server::http::Response>> acquire_permit(
    Clock::time_point deadline, const server::AppState& state, settlement::AttemptGuard& guard) {
  auto executor = co_await boost::asio::this_coro::executor;
  guard.remember_loop(executor);
  const Clock::time_point began = Clock::now();
  // A client that leaves while its request waits here ends it before any
  // answer: the record the host began is dropped with the request, as a
  // refused permit's is, not left pending until its time to live.
  struct LeftWaiting {
    const server::AppState& state;
    const std::string& request_id;
    bool waiting = true;
    ~LeftWaiting() {
      if (waiting) drop_unserved_capture(state, request_id);
    }
  } left{state, guard.request_id()};
  std::optional<runtime::Permit> permit = co_await request_permit_before(state, deadline);
  left.waiting = false;
  if (!permit || !permit->held()) drop_unserved_capture(state, guard.request_id());
  if (permit && !permit->held()) {
    co_await guard.abandon(draining_failure());
    co_return common::unexpected(error_response(draining_error()));
  }
  if (permit) {
    metrics::METRICS.permit_wait.record_since(began);
    co_return std::move(*permit);
  }
  const errors::Failure failure = queue_deadline_failure();
  co_await guard.abandon(failure);
  co_return common::unexpected(error_response(failure.public_error()));
}

settlement::AttemptGuard admitted_guard(const server::AppState& state, Clock::time_point started,
                                        settlement::OwnedReply& reply, std::string request_id) {
  settlement::AttemptGuard guard = new_guard(state.bridge, state.active_tasks, std::move(request_id), started);
  // A guard dropped at its request's next wait delivers from that loop.
  guard.remember_loop(reply.loop());
  reply.release();
  return guard;
}

boost::asio::awaitable<void> close_admission(const server::AppState& state, Clock::time_point started,
                                             settlement::OwnedReply& reply, errors::Failure failure) {
  std::optional<std::string> request_id;
  const std::string& text = *reply.reply();
  co_await runtime::run_over(text.size(), [&] { request_id = settlement::admitted_request_id(text); });
  if (!request_id) {
    reply.release();
    co_return;
  }
  drop_unserved_capture(state, *request_id);
  settlement::AttemptGuard guard = admitted_guard(state, started, reply, std::move(*request_id));
  co_await guard.abandon(std::move(failure));
}

}  // namespace respond

// The port's steps on the run time: the checkpoint verdict, observing the
// winner, the tee and an answer held back before it.
#include "capture/port.h"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "capture/collector/collector.h"
#include "capture/reasoning/checkpoint.h"
#include "capture/reasoning/observer.h"
#include "capture/route/capture_response.h"
#include "capture/route/checkpoint.h"
#include "capture/route/observe_winner.h"

namespace capture {

namespace asio = boost::asio;

asio::awaitable<std::optional<errors::Failure>> checkpoint(std::shared_ptr<collector::Collector> collector,
                                                           std::string request_id,
                                                           std::chrono::steady_clock::time_point deadline) {
  if (!collector || !collector->configuration().settlement_required) co_return std::nullopt;
  // The wait is awaited on its own line: GCC 12 mishandles a co_await in a
  // switch's condition.
  const route::CheckpointWait wait =
      co_await route::await_checkpoint(std::move(collector), std::move(request_id), deadline);
  if (wait == route::CheckpointWait::passed) co_return std::nullopt;
  if (wait == route::CheckpointWait::deadline_exceeded) {
    co_return errors::Failure::make(errors::FailureClass::timeout, std::string(reasoning::kCheckpointDeadline));
  }
  co_return errors::Failure::make(errors::FailureClass::internal, std::string(reasoning::kCheckpointFailed));
}

void observe_winner(std::shared_ptr<collector::Collector> collector, const Winner& winner,
                    std::shared_ptr<const ObservationSource> observation, const std::vector<events::Event>& events,
                    ::relay::UpstreamRelay* relay) {
  if (!collector) return;
  const reasoning::ObserverFlags flags =
      reasoning::observer_flags(collector->configuration(), winner.guardrail_off_without_plan,
                                winner.rung ? &*winner.rung : nullptr, winner.messages_route);
  if (relay != nullptr) {
    route::observe_committed_winner(std::move(collector), winner.request_id, flags, std::move(observation), events,
                                    *relay);
    return;
  }
  // A settled winner has no relay to keep the observer.
  reasoning::observe_winner_events(std::move(collector), winner.request_id, flags, std::move(observation), events,
                                   std::nullopt);
}

asio::awaitable<server::http::Response> tee(std::shared_ptr<collector::Collector> collector, std::string request_id,
                                            server::http::Response answer) {
  auto executor = co_await asio::this_coro::executor;
  co_return route::capture_response(collector, request_id, std::move(answer), executor);
}

HeldBack::HeldBack(HeldBack&& other) noexcept
    : collector_(std::move(other.collector_)),
      request_id_(std::move(other.request_id_)),
      status_(other.status_),
      headers_(std::move(other.headers_)),
      exact_size_(other.exact_size_) {}

HeldBack::~HeldBack() {
  if (!collector_) return;
  // Armed and let go at once: released unfinished, the tap finishes the
  // record as a client that went away.
  (void)response::Tap::arm(std::move(collector_), std::move(request_id_), status_, route::head_lines(headers_),
                           exact_size_);
}

void drop_unserved(const std::shared_ptr<collector::Collector>& collector, std::string_view request_id) {
  if (collector) (void)collector->drop_unserved(request_id);
}

void HeldBack::arm(std::shared_ptr<collector::Collector> collector, std::string request_id) {
  collector_ = std::move(collector);
  request_id_ = std::move(request_id);
  // Until an answer is held, the record's answer is an admitted request's
  // not yet made: it names the request, so that relay metadata the host may
  // still hand over stays expected, as for any answer the road makes.
  headers_ = {{"x-request-id", request_id_}};
}

void HeldBack::hold(const server::http::Response& answer) {
  if (!collector_) return;
  status_ = answer.status;
  headers_ = answer.headers;
  exact_size_ = route::exact_size(answer);
}

void HeldBack::reached_tee() { collector_.reset(); }

void HeldBack::unserved() {
  if (!collector_) return;
  drop_unserved(collector_, request_id_);
  collector_.reset();
}

}  // namespace capture

#pragma once
// Capture as the road, the ladder and settlement reach it: this one port,
// and nothing else of capture. Capture watches a request and never decides
// its account: what it needs of the others it gets as plain facts, and what
// it refuses (a checkpoint) comes back as a failure for the road to settle.
//   begin: the session a request names, and whether its attempts may carry
//     logprobs the gateway injects for capture (plain_port.h);
//   checkpoint verdict: a collector that requires settlement accepts the
//     request before any output of a committed winner is shown;
//   observe the winner: its attempt's record, its events, and the observer
//     its relay keeps;
//   tee: every answer a route returns passes the tap into the record;
//   held back: from the admission to the tee, the record is finished
//     should the request be dropped before its answer reaches the tee.
// Settlement offers capture its attempt record as an `ObservationSource`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "capture/plain_port.h"
#include "errors/failure.h"
#include "events/event.h"
#include "server/http/response.h"

namespace relay {
class UpstreamRelay;
}

namespace capture {

// --- checkpoint verdict

// Hands the request-only checkpoint to delivery and waits for its answer
// until `deadline` (an answer already there counts even past it). None: the
// winner may be shown (accepted, no collector, no settlement required, or
// the request is not captured). Otherwise the failure that ends the
// request, "capture checkpoint deadline exceeded" (class timeout) or
// "capture checkpoint failed" (class internal); the entry is then left
// unexposed, and the road closes the winner's transport and settles it.
boost::asio::awaitable<std::optional<errors::Failure>> checkpoint(std::shared_ptr<collector::Collector> collector,
                                                                  std::string request_id,
                                                                  std::chrono::steady_clock::time_point deadline);

// --- observe the winner

struct Winner {
  std::string request_id;
  // None when the winning depth lies outside the route.
  std::optional<WinningRung> rung;
  // The admission's output guardrail is "off" and it has no output plan.
  bool guardrail_off_without_plan = false;
  // The messages protocol: the client is shown thinking as such.
  bool messages_route = false;
};

// Attaches the winning attempt's observation to the pending record and
// observes the events the winner already holds. A committed winner
// (`relay`) also hands over its held logprobs and keeps the observer for
// the events still to come. Nothing happens without a collector.
void observe_winner(std::shared_ptr<collector::Collector> collector, const Winner& winner,
                    std::shared_ptr<const ObservationSource> observation, const std::vector<events::Event>& events,
                    ::relay::UpstreamRelay* relay);

// --- tee

// The answer unchanged when nothing is captured; otherwise the same status
// and headers with the body teed into the pending record, pumped by a task
// on the caller's executor. Never fails.
boost::asio::awaitable<server::http::Response> tee(std::shared_ptr<collector::Collector> collector,
                                                   std::string request_id, server::http::Response answer);

// --- refused after admission

// The record the host began for a request the road refused after its
// admission, before any answer: no answer will finish it, so it is dropped
// with its line. Nothing happens without a collector.
void drop_unserved(const std::shared_ptr<collector::Collector>& collector, std::string_view request_id);

// --- held back

// The record of a request whose answers the road now tees, until one
// reaches the tee. Let go before (the client left at any instant between:
// while the attempts run, while the answer is gathered, built or waits for
// its account, whatever the settlement is doing), it finishes the record at once as the tap's
// release finishes it: the client gone, none of the body passed, with the
// head of the answer held last, or, when no answer was made, none but the
// request's id (relay metadata stays expected). Nothing happens without a
// collector, before `arm`, or once `reached_tee`.
class HeldBack {
 public:
  HeldBack() = default;
  HeldBack(HeldBack&& other) noexcept;
  HeldBack& operator=(HeldBack&&) = delete;
  HeldBack(const HeldBack&) = delete;
  ~HeldBack();

  // The record of `request_id` is the road's to finish from here.
  void arm(std::shared_ptr<collector::Collector> collector, std::string request_id);
  // Holds the head of `answer`, a whole answer about to wait for its
  // account, in place of an answer held before (which the request no
  // longer gives).
  void hold(const server::http::Response& answer);
  // The tee has the answer (the one held back, or what the route answers in
  // its place): the record is its to finish.
  void reached_tee();
  // The request ends before its first attempt (refused, or dropped while
  // its attempt was being started): no answer was served, so the record is
  // dropped unserved (`drop_unserved`) rather than finished.
  void unserved();

 private:
  std::shared_ptr<collector::Collector> collector_;
  std::string request_id_;
  std::uint16_t status_ = 0;
  std::vector<server::http::HeaderField> headers_;
  std::optional<std::uint64_t> exact_size_;
};

}  // namespace capture

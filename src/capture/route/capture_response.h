#pragma once
// The response tap on the run time: a route passes every answer it returns
// through `capture_response`, which tees the body into the request's pending
// capture. A task on the answer's executor pumps the route's body to the
// client through the tap; the hand-over at the body's end never blocks, and
// delivery's verdict is awaited on the loop, holding no thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "capture/collector/collector.h"
#include "capture/response/body_budget.h"
#include "capture/response/tap.h"
#include "runtime/answer_release.h"
#include "server/http/response.h"

namespace capture::route {

// The run's release of the answers that wait only for their capture's
// verdict: once the stop's grace has ended, such an answer is finished for
// its client and its record stays with delivery, which the stop's drain
// delivers or names with its line.
using AnswerRelease = runtime::AnswerRelease;

// The collector's body permits, counted in bytes: `maximum_pending_bytes`
// in all. A teed answer first takes `maximum_response_bytes` at once, first
// come first served; at its end it gives back what its buffer does not hold
// and keeps the rest until its wire response is released. So a finished
// answer waiting for its relay holds only its bytes, not a whole answer's.
class TapPermits final : public response::BodyPermits {
 public:
  TapPermits(std::uint64_t capacity, std::uint32_t per_answer, bool budgeted = true);

  // Waits for one answer's permits; the count the tap holds. A waiting
  // coroutine that is cancelled or destroyed leaves nothing taken.
  boost::asio::awaitable<std::uint32_t> acquire();

  // response::BodyPermits
  void release(std::uint32_t count) override;

  std::uint64_t available() const;

  // Whether answers take permits before they are teed.
  bool budgeted() const { return budgeted_; }

  // A fresh release for a run that starts now; answers begun from now on
  // follow it.
  std::shared_ptr<AnswerRelease> open_run();
  std::shared_ptr<AnswerRelease> current_run() const;

 private:
  struct Waiter;
  class Leave;
  using Wakes = std::vector<std::shared_ptr<Waiter>>;
  // Under the mutex: hands permits to the waiters at the head that fit.
  Wakes grant_locked();
  void leave(const std::shared_ptr<Waiter>& waiter);
  static void wake(Wakes wakes);

  const std::uint32_t per_answer_;
  const bool budgeted_;
  mutable std::mutex mutex_;
  std::shared_ptr<AnswerRelease> run_ = std::make_shared<AnswerRelease>();
  std::uint64_t available_;
  std::deque<std::shared_ptr<Waiter>> queue_;
};


// The permits of a collector made with `configuration`; with a spill store
// or no body limit they are never taken (spilled taps move to disk instead
// of waiting), and serve only to carry the run's release.
std::shared_ptr<TapPermits> make_body_permits(const collector::Configuration& configuration);

// What the tap reads of an answer's head: its header lines, and the size
// its body is known to have (a whole body's, or a stream's of known
// length).
response::HeaderList head_lines(const std::vector<server::http::HeaderField>& headers);
std::optional<std::uint64_t> exact_size(const server::http::Response& answer);

// The answer unchanged when nothing is captured; otherwise the same status
// and headers with the teed body, pumped by a task on `executor`. Never
// fails.
server::http::Response capture_response(const std::shared_ptr<collector::Collector>& collector,
                                        std::string_view request_id, server::http::Response answer,
                                        const boost::asio::any_io_executor& executor);

}  // namespace capture::route

#pragma once
// The response tap on the run time: a route passes every answer it returns
// through `capture_response`, which tees the body into the request's pending
// capture. A task on the answer's executor pumps the route's body to the
// client through the tap; the hand-over at the body's end may block, so it
// runs on the blocking pool, as does the one of an abandoned body.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "capture/collector/collector.h"
#include "capture/response/body_budget.h"
#include "runtime/semaphore.h"
#include "server/http/response.h"

namespace capture::route {

// The collector's body permits: ⌊maximum_pending_bytes /
// maximum_response_bytes⌋ answers teed into memory at once. One permit
// stands for one whole answer; an answer that keeps bytes holds it until its
// wire response is released.
class TapPermits final : public response::BodyPermits {
 public:
  explicit TapPermits(std::size_t answers) : semaphore_(runtime::Semaphore::create(answers)) {}

  // Waits for one permit and parks it here until `release`; the count the
  // tap holds.
  boost::asio::awaitable<std::uint32_t> acquire();

  // response::BodyPermits
  void release(std::uint32_t count) override;

  std::size_t available() const { return semaphore_->available(); }

 private:
  std::shared_ptr<runtime::Semaphore> semaphore_;
  std::mutex mutex_;
  std::vector<runtime::Permit> parked_;
};

// The permits of a collector made with `configuration`; none with a spill
// store, whose taps move to disk instead of waiting.
std::shared_ptr<TapPermits> make_body_permits(const collector::Configuration& configuration);

// The answer unchanged when nothing is captured; otherwise the same status
// and headers with the teed body, pumped by a task on `executor`. Never
// fails.
server::http::Response capture_response(const std::shared_ptr<collector::Collector>& collector,
                                        std::string_view request_id, server::http::Response answer,
                                        const boost::asio::any_io_executor& executor);

}  // namespace capture::route

#pragma once
// The asynchronous wait of the reasoning checkpoint on the run time: once
// the ladder has a committed winner whose rung is not billed to the
// customer's own account and the collector requires settlement, the route
// awaits this before any output is exposed. A failure leaves the entry
// unexposed and finished with nothing; the route then closes the relay's
// transport, settles the winning attempt and answers with the error.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "capture/collector/collector.h"

namespace capture::route {

enum class CheckpointWait {
  passed,             // accepted by delivery, or the request is not captured
  failed,             // "capture checkpoint failed"
  deadline_exceeded,  // "capture checkpoint deadline exceeded"
};

// Hands the request-only checkpoint to delivery and waits for its answer
// until `deadline`; an answer already there counts even past it. A task
// dropped while it waits releases the entry as unexposed.
boost::asio::awaitable<CheckpointWait> await_checkpoint(std::shared_ptr<collector::Collector> collector,
                                                        std::string request_id,
                                                        collector::Clock::time_point deadline);

}  // namespace capture::route

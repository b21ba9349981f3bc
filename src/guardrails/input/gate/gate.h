#pragma once
// The pending input-guardrail verdict of one request. The first waiter polls
// the control plane until the verdict is final or the request deadline
// passed; every later wait gets the same result without a call.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "guardrails/input/decision.h"

namespace bridge {
class Bridge;
}
namespace runtime {
class Semaphore;
}

namespace guardrails::input {

class InputGate {
 public:
  InputGate(std::string request_id, std::chrono::steady_clock::time_point deadline);

  // A copy of the verdict; never waits past the deadline and never fails:
  // every problem becomes the inspection-unavailable failure.
  boost::asio::awaitable<GateResult> wait(bridge::Bridge& bridge);

  const std::string& request_id() const { return request_id_; }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

 private:
  std::optional<GateResult> stored() const;
  boost::asio::awaitable<GateResult> poll(bridge::Bridge& bridge);

  std::string request_id_;
  std::chrono::steady_clock::time_point deadline_;
  // One poll at a time; a dropped poller gives the turn to the next waiter.
  std::shared_ptr<runtime::Semaphore> turn_;
  mutable std::mutex mutex_;
  std::optional<GateResult> result_;
};

}  // namespace guardrails::input

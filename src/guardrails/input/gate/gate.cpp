#include "guardrails/input/gate/gate.h"

#include <algorithm>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "bridge/bridge.h"
#include "diag/diag.h"
#include "jsonio/compact_json.h"
#include "runtime/semaphore.h"

namespace guardrails::input {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kFirstInterval{1};
constexpr std::chrono::milliseconds kLongestInterval{10};

Clock::duration left_until(Clock::time_point deadline) {
  const Clock::time_point now = Clock::now();
  return deadline > now ? deadline - now : Clock::duration::zero();
}

}  // namespace

InputGate::InputGate(std::string request_id, Clock::time_point deadline)
    : request_id_(std::move(request_id)), deadline_(deadline), turn_(runtime::Semaphore::create(1)) {}

std::optional<GateResult> InputGate::stored() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_;
}

boost::asio::awaitable<GateResult> InputGate::wait(bridge::Bridge& bridge) {
  if (auto done = stored()) co_return *done;
  runtime::Permit turn = co_await turn_->acquire();
  if (auto done = stored()) co_return *done;
  GateResult result = co_await poll(bridge);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = result;
  }
  co_return result;
}

boost::asio::awaitable<GateResult> InputGate::poll(bridge::Bridge& bridge) {
  boost::json::object arg;
  arg["request_id"] = request_id_;
  const std::string argument = jsonio::compact_json(arg);
  auto executor = co_await boost::asio::this_coro::executor;
  std::chrono::milliseconds interval = kFirstInterval;
  for (;;) {
    boost::asio::steady_timer timer(executor, left_until(deadline_));
    auto raced = co_await (bridge.call("guardrail_input_status", argument) ||
                           timer.async_wait(boost::asio::use_awaitable));
    if (raced.index() == 1) co_return inspection_unavailable();
    const bridge::CallResult& reply = std::get<0>(raced);
    if (!reply) co_return inspection_unavailable();
    auto decision = parse_decision(*reply);
    if (!decision) {
      // Failed closed like an outage, but the host's bug is named.
      diag::wire_contract_failed("guardrail_input_status", decision.error());
      co_return inspection_unavailable();
    }
    if (auto settled = settle_decision(*decision)) co_return *settled;
    const Clock::duration left = left_until(deadline_);
    if (left == Clock::duration::zero()) co_return inspection_unavailable();
    boost::asio::steady_timer pause(executor, std::min<Clock::duration>(interval, left));
    co_await pause.async_wait(boost::asio::use_awaitable);
    interval = std::min(interval * 2, kLongestInterval);
  }
}

}  // namespace guardrails::input

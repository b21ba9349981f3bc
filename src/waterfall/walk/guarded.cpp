#include "waterfall/walk/guarded.h"

#include <memory>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "guardrails/input/gate/gate.h"
#include "relay/collect.h"
#include "settlement/guard/guard.h"
#include "waterfall/walk/acquire.h"

namespace waterfall {

namespace {

using guardrails::input::GateResult;
using guardrails::input::InputDecision;
using guardrails::input::InputFailure;

// Ends only with a refusal; after an Allow or Closed verdict (cached in the
// gate) the branch waits to be dropped, so the ladder runs on alone.
boost::asio::awaitable<InputFailure> refusal(guardrails::input::InputGate& gate, bridge::Bridge& bridge) {
  GateResult result = co_await gate.wait(bridge);
  if (auto* failure = std::get_if<InputFailure>(&result)) co_return std::move(*failure);
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, Clock::time_point::max());
  co_await never.async_wait(boost::asio::use_awaitable);
  co_return guardrails::input::inspection_unavailable();
}

boost::asio::awaitable<Won> refuse(settlement::AttemptGuard& guard, const InputFailure& failure) {
  co_await guard.fail_before_release(failure.failure);
  co_return input_public_error(failure);
}

}  // namespace

errors::PublicError input_public_error(const InputFailure& failure) {
  errors::Failure shown = errors::Failure::boundary(failure.failure);
  if (failure.details.code == guardrails::input::InputFailureCode::CaptureUnavailable &&
      shown.failure_class == errors::FailureClass::unavailable) {
    return errors::PublicError::make(503, "capture_unavailable", shown.safe_message, "invalid_request_error");
  }
  return relay::collection_public_error(shown);
}

boost::asio::awaitable<Won> acquire_guarded_attempt(const AttemptContext& context, settlement::AttemptGuard& guard,
                                                    LadderSteps& steps, bool guardrail_input_pending) {
  if (!guardrail_input_pending) co_return co_await acquire_attempt(context, guard, steps);
  using namespace boost::asio::experimental::awaitable_operators;

  auto gate = std::make_shared<guardrails::input::InputGate>(context.request_id, context.request_deadline);
  guard.input_gate() = gate;
  std::variant<InputFailure, Won> first =
      co_await (refusal(*gate, *context.bridge) || acquire_attempt(context, guard, steps));
  if (auto* failure = std::get_if<InputFailure>(&first)) co_return co_await refuse(guard, *failure);

  Won won = std::move(std::get<Won>(first));
  if (std::holds_alternative<errors::PublicError>(won)) co_return won;
  // A verdict already given is cached; otherwise this polls afresh.
  GateResult result = co_await gate->wait(*context.bridge);
  if (std::holds_alternative<InputDecision>(result) && std::get<InputDecision>(result) == InputDecision::Allow) {
    co_return won;
  }
  InputFailure refused = std::holds_alternative<InputFailure>(result) ? std::get<InputFailure>(std::move(result))
                                                                      : guardrails::input::inspection_unavailable();
  won = errors::PublicError{};  // the attempt is dropped; a committed stream closes
  co_return co_await refuse(guard, refused);
}

}  // namespace waterfall

/*
 * Takes the ladder's winner through capture in two steps. The first can replace a committed
 * attempt with a public error; the second hands capture the events of a committed or settled
 * attempt. Both use the attempt's depth as an index into the admission's route to find its rung,
 * and a winner that already holds an error passes through both untouched.
 */
#include "route_road/winner.h"

#include <string>
#include <utility>
#include <vector>

#include "capture/port.h"
#include "errors/failure.h"
#include "errors/public_error.h"

namespace route_road {

namespace {

// Null when the depth lies past the route: with two rungs, depths 0 and 1 give a rung and depth 2
// gives null. The pointer borrows from `admission`.
const deployment_wire::DeploymentWire* rung_at(const admission::Admission& admission, std::size_t depth) {
  return depth < admission.route.size() ? &admission.route[depth] : nullptr;
}

capture::Winner winner_facts(const admission::Admission& admission, std::size_t depth, bool messages_route) {
  capture::Winner w;
  w.request_id = admission.request_id;
  if (const deployment_wire::DeploymentWire* rung = rung_at(admission, depth)) {
    w.rung = capture::WinningRung{rung->reasoning_output_exposed, rung->reasoning_output_hidden};
  }
  w.guardrail_off_without_plan =
      admission.output_guardrail == admission::OutputGuardrailMode::off && !admission.guardrail_output_plan;
  w.messages_route = messages_route;
  return w;
}

}  // namespace

boost::asio::awaitable<waterfall::Won> checkpoint_winner(waterfall::Won winner,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         const admission::Admission& admission,
                                                         settlement::AttemptGuard& guard,
                                                         const std::shared_ptr<capture::collector::Collector>& collector) {
  auto* committed = std::get_if<std::unique_ptr<waterfall::CommittedAttempt>>(&winner);
  // Only a live committed attempt has anything left to settle here; a settled one goes on as it
  // is.
  if (!collector || committed == nullptr || !*committed) co_return winner;
  const deployment_wire::DeploymentWire* rung = rung_at(admission, (*committed)->depth);
  if (rung != nullptr && rung->billing_customer_managed) co_return winner;

  std::optional<errors::Failure> refused = co_await capture::checkpoint(collector, admission.request_id, deadline);
  if (!refused) co_return winner;

  // Taking the attempt out leaves a null pointer in `winner`, so each path below must return an
  // error in its place.
  std::unique_ptr<waterfall::CommittedAttempt> attempt = std::move(*committed);
  if (attempt->relay) attempt->relay->close_transport();
  // Settlement needs these after the attempt is gone, so they are moved out before the reset.
  std::vector<std::string> tool_names = std::move(attempt->tool_names);
  std::optional<events::Usage> usage = std::move(attempt->usage);
  attempt.reset();
  // This path leaves `refused` whole and can still build its error from it; the other moves it
  // into the settlement and returns a fixed error.
  if (refused->failure_class == errors::FailureClass::timeout) {
    co_await guard.settle_cancelled(std::move(tool_names), std::move(usage));
    co_return refused->public_error();
  }
  co_await guard.settle("failed", std::move(tool_names), std::move(usage), std::move(*refused), true);
  co_return errors::PublicError::internal_error();
}

void observe_winner(std::shared_ptr<capture::collector::Collector> collector, const admission::Admission& admission,
                    std::shared_ptr<const capture::ObservationSource> observation, waterfall::Won& winner,
                    bool messages_route) {
  if (!collector) return;
  if (auto* committed = std::get_if<std::unique_ptr<waterfall::CommittedAttempt>>(&winner)) {
    if (!*committed || !(*committed)->relay) return;
    waterfall::CommittedAttempt& attempt = **committed;
    // The relay is lent as a raw pointer; the attempt inside `winner` still owns it.
    capture::observe_winner(std::move(collector), winner_facts(admission, attempt.depth, messages_route),
                            std::move(observation), attempt.events, attempt.relay.get());
  } else if (auto* settled = std::get_if<waterfall::SettledAttempt>(&winner)) {
    capture::observe_winner(std::move(collector), winner_facts(admission, settled->depth, messages_route),
                            std::move(observation), settled->events, nullptr);
  }
}

}  // namespace route_road

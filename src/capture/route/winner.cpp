/*
 * Gates a won attempt on its capture checkpoint, and attaches the capture's observation to a
 * winner. `checkpoint_winner` hands the winner back untouched when no checkpoint is due or when it
 * passes; otherwise it takes the committed attempt apart, settles it through the guard and returns
 * a public error in its place. `observe_winner` handles a committed attempt that has a relay, or a
 * settled one, and leaves any other result alone.
 */
#include "capture/route/winner.h"

#include <string>
#include <utility>
#include <vector>

#include "capture/reasoning/checkpoint.h"
#include "capture/reasoning/observer.h"
#include "capture/route/checkpoint.h"
#include "capture/route/observe_winner.h"
#include "errors/failure.h"
#include "errors/public_error.h"

namespace capture::route {

namespace {

// Null when `depth` is past the route's end: with two rungs, depth 1 gives the second and depth 2
// gives null. The pointer refers into `admission`, which must outlive its use.
const waterfall::wire::DeploymentWire* rung_at(const admission::Admission& admission, std::size_t depth) {
  return depth < admission.route.size() ? &admission.route[depth] : nullptr;
}

bool guardrail_off_without_plan(const admission::Admission& admission) {
  return admission.output_guardrail == admission::OutputGuardrailMode::off && !admission.guardrail_output_plan;
}

}  // namespace

boost::asio::awaitable<waterfall::Won> checkpoint_winner(waterfall::Won winner,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         const admission::Admission& admission,
                                                         settlement::AttemptGuard& guard,
                                                         const std::shared_ptr<collector::Collector>& collector) {
  auto* committed = std::get_if<std::unique_ptr<waterfall::CommittedAttempt>>(&winner);
  if (!collector || committed == nullptr || !*committed) co_return winner;
  const waterfall::wire::DeploymentWire* rung = rung_at(admission, (*committed)->depth);
  // A depth without a rung does not count as customer managed, so such a winner still waits for
  // the checkpoint when settlement is required.
  if (rung != nullptr && rung->billing_customer_managed) co_return winner;
  if (!collector->configuration().settlement_required) co_return winner;

  const CheckpointWait wait = co_await await_checkpoint(collector, admission.request_id, deadline);
  if (wait == CheckpointWait::passed) co_return winner;

  const bool at_deadline = wait == CheckpointWait::deadline_exceeded;
  const errors::Failure failure =
      at_deadline ? errors::Failure::make(errors::FailureClass::timeout, std::string(reasoning::kCheckpointDeadline))
                  : errors::Failure::make(errors::FailureClass::internal, std::string(reasoning::kCheckpointFailed));
  std::unique_ptr<waterfall::CommittedAttempt> attempt = std::move(*committed);
  if (attempt->relay) attempt->relay->close_transport();
  std::vector<std::string> tool_names = std::move(attempt->tool_names);
  std::optional<events::Usage> usage = std::move(attempt->usage);
  // This destroys the attempt before the settlement is awaited, so the tool names and usage that
  // the settlement needs had to be moved out first.
  attempt.reset();
  // A missed deadline settles as cancelled and answers with the timeout's own public error. Any
  // other failure settles as "failed", and its details go to the guard alone: the caller gets the
  // general internal error.
  if (at_deadline) {
    co_await guard.settle_cancelled(std::move(tool_names), std::move(usage));
    co_return failure.public_error();
  }
  co_await guard.settle("failed", std::move(tool_names), std::move(usage), failure, true);
  co_return errors::PublicError::internal_error();
}

void observe_winner(std::shared_ptr<collector::Collector> collector, const admission::Admission& admission,
                    std::shared_ptr<const collector::ObservationSource> observation, waterfall::Won& winner,
                    bool messages_route) {
  if (!collector) return;
  auto flags_at = [&](std::size_t depth) {
    return reasoning::observer_flags(collector->configuration(), guardrail_off_without_plan(admission),
                                     rung_at(admission, depth), messages_route);
  };
  if (auto* committed = std::get_if<std::unique_ptr<waterfall::CommittedAttempt>>(&winner)) {
    if (!*committed || !(*committed)->relay) return;
    waterfall::CommittedAttempt& attempt = **committed;
    observe_committed_winner(std::move(collector), admission.request_id, flags_at(attempt.depth),
                             std::move(observation), attempt.events, *attempt.relay);
  } else if (auto* settled = std::get_if<waterfall::SettledAttempt>(&winner)) {
    // A settled winner has no relay to keep the observer.
    reasoning::observe_winner_events(std::move(collector), admission.request_id, flags_at(settled->depth),
                                     std::move(observation), settled->events, std::nullopt);
  }
}

}  // namespace capture::route

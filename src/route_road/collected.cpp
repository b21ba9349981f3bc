/*
 * Chooses how a committed attempt goes out, drains its relay, and passes the events through the
 * output guardrail. The events from collect are what guard_output takes next, and both end a
 * failure alike: the attempt is settled as failed, the lease given up, and the error returned for
 * the caller to render. On success neither settles anything, which stays with the caller.
 */
#include "route_road/collected.h"

#include <utility>

#include "admission/output_guardrail/apply.h"
#include "relay/collect.h"
#include "tool_presentation/tool_search.h"
#include "waterfall/output_guardrails/enforcement.h"

namespace route_road {

namespace asio = boost::asio;

Departure departure(const admission::Admission& admission, std::size_t depth) {
  Departure d;
  d.incremental = admission.stream_incremental(depth);
  const bool unguarded =
      admission.output_guardrail == admission::OutputGuardrailMode::off && !admission.guardrail_output_plan;
  // Incremental checking is decided first: a stream with a guardrail on still leaves as
  // Way::stream when stream_incremental(depth) is true. When it is false, the same request becomes
  // Way::guarded although the client asked for a stream. Without a guardrail mode or plan, the
  // stream flag alone decides.
  if (d.incremental || unguarded) {
    d.way = admission.stream ? Way::stream : Way::collected;
  } else {
    d.way = Way::guarded;
  }
  return d;
}

admission::ServedAttempt served_facts(const waterfall::CommittedAttempt& attempt) {
  return admission::ServedAttempt{attempt.depth, attempt.replay_repair, false};
}

void disclose_withheld(admission::Admission& admission, const waterfall::CommittedAttempt& attempt) {
  bool withheld = attempt.withheld;
  // An attempt may have no relay. With one, calls still held or in flight count as withheld even
  // if the attempt's own flag is unset.
  if (!withheld && attempt.relay) {
    const tool_search::ToolSearchWithholder& w = attempt.relay->withholder();
    withheld = !w.held().empty() || w.has_calls_in_flight();
  }
  if (withheld) tool_presentation::disclose_dropped(admission);
}

asio::awaitable<Events> collect(Admitted& admitted, waterfall::CommittedAttempt& attempt, jsonio::Claim& claim) {
  settlement::AttemptGuard& guard = *admitted.guard;
  relay::Collected collected = co_await relay::collect_committed(
      relay::CommittedAttemptView{*attempt.relay, attempt.usage, attempt.events, attempt.tool_names, &claim,
                                  admitted.budget ? admitted.budget->account() : nullptr},
      admitted.deadline, collect_time(admitted.admission, attempt.depth), guard.started());
  // Filled before the failure branch, so the guard has the time whichever way the attempt is
  // settled; a time already set is kept.
  if (!guard.first_token_at()) guard.first_token_at() = attempt.relay->first_token_at();
  if (!collected) {
    errors::Failure failure = errors::Failure::boundary(collected.error());
    // Made before the settle, which moves the failure away.
    errors::PublicError error = relay::collection_public_error(failure);
    co_await guard.settle("failed", attempt.tool_names, attempt.usage, std::move(failure), true);
    replay::give_up(admitted.lease);
    co_return common::unexpected(std::move(error));
  }
  disclose_withheld(admitted.admission, attempt);
  co_return std::move(*collected);
}

asio::awaitable<Events> guard_output(Admitted& admitted, waterfall::CommittedAttempt& attempt,
                                     std::vector<events::Event> events) {
  const waterfall::output_guardrails::LadderDisclosure prelude;
  guardrails::plan::OutputResult released =
      co_await admission::apply_output_guardrail(std::move(events), admitted.deadline, admitted.state,
                                                 admitted.admission, admitted.surface->responses_shape, prelude);
  if (!released) {
    // Read here because the settle below moves the released error out.
    errors::PublicError error = released.error().public_error();
    co_await admitted.guard->settle("failed", attempt.tool_names, attempt.usage, std::move(released.error()), true);
    replay::give_up(admitted.lease);
    co_return common::unexpected(std::move(error));
  }
  co_return std::move(*released);
}

}  // namespace route_road

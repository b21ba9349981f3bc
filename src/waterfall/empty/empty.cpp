/*
 * Ends an attempt whose turn finished without committing any output. `decide` turns a suspicious
 * completion into a failure the walk can act on and passes the rest to `settle_output_less`, which
 * has the events inspected, stores the continuation if one is wanted, and packs the answer with
 * the account it owes. Inspection comes first, so a refused answer is not remembered. The guard is
 * settled here only for a refused answer.
 */
#include "waterfall/empty/empty.h"

#include "bridge/bounded_call.h"
#include "responses_retention/continuation/continuation.h"
#include "settlement/guard/guard.h"
#include "waterfall/walk/exchange.h"

namespace waterfall::empty {

namespace {

using events::Event;

bool is(const Event& e, events::EventKind kind) { return e.kind() == kind; }

}  // namespace

errors::Failure empty_completion_failure(bool image_output) {
  errors::Failure f = errors::Failure::empty_completion();
  // For image output both flags are false, so the failure permits neither a retry on the same rung
  // nor a fail-over.
  f.retryable_same_deployment = !image_output;
  f.failover_eligible = !image_output;
  return f;
}

boost::asio::awaitable<attempt::AttemptOutcome> settle_output_less(
    OutputLess output, const AttemptContext& context, settlement::AttemptGuard& guard,
    const std::vector<tool_search::ToolSearchRound>& rounds, output_guardrails::OutputInspector& inspector) {
  std::vector<Event> settled = std::move(output.buffered);
  if (output.usage) settled.emplace_back(Event::Usage{*output.usage});
  // Copied, not moved, because the outcome below still reads the terminal event. Usage goes before
  // it, the same order a committed turn end has.
  settled.push_back(output.terminal);

  std::optional<errors::Failure> refused = co_await inspector.inspect_outward(context, rounds, settled);
  if (refused) {
    // When `settle` returns false, this call did not settle the attempt, so no error is reported
    // from here.
    if (!co_await guard.settle("failed", output.tool_names, output.usage, *refused, true)) {
      co_return attempt::Nothing{};
    }
    co_return public_error_of(*refused);
  }
  std::optional<errors::PublicError> remembered;
  if (context.remember_argument) {
    bridge::CallResult answer = co_await bridge::call_until_released(
        *context.bridge, "remember", *context.remember_argument, context.request_deadline, context.stop_release);
    if (!answer) remembered = answer.error();
  }
  // The answer is delivered even when its continuation was not stored.
  if (remembered) responses_retention::log_not_remembered(context.request_id, *remembered);
  // Only `incomplete` is told apart; a paused turn or a matched stop sequence counts as completed.
  // The event may have been rewritten by `decide`.
  const char* outcome = is(output.terminal, events::EventKind::incomplete) ? "incomplete" : "completed";
  // The route settles it as it settles every whole answer.
  OwedAccount account{outcome, std::move(output.tool_names), std::move(output.usage), std::nullopt};
  co_return attempt::Settled{
      SettledAttempt{std::move(settled), {}, output.depth, output.replay_repair, false, std::move(account)}};
}

boost::asio::awaitable<attempt::AttemptOutcome> decide(OutputLess output, bool image_output,
                                                       const AttemptContext& context,
                                                       settlement::AttemptGuard& guard,
                                                       const std::vector<tool_search::ToolSearchRound>& rounds,
                                                       output_guardrails::OutputInspector& inspector) {
  // Other turn ends explain the missing output themselves and skip these tests.
  if (is(output.terminal, events::EventKind::completed)) {
    // Tokens were counted but nothing reached the client: 0 output and 40 reasoning tokens make
    // this a failure. Usage reporting zero for both is accepted as a truly empty answer.
    const bool produced = output.usage && (output.usage->output_tokens.value_or(0) > 0 ||
                                           output.usage->reasoning_tokens.value_or(0) > 0);
    // With neither usage nor a token limit, nothing accounts for the empty answer, so it is
    // treated as a failure too.
    const bool unbounded = !output.usage && !context.maximum_output_tokens;
    if (produced || unbounded) {
      co_return attempt::Failed{std::move(output.usage), empty_completion_failure(image_output), {},
                                std::move(output.tool_names), false, true, output.replay_repair};
    }
    // Without usage, a bounded answer may have been cut at its limit.
    if (!output.usage) output.terminal = Event(Event::Incomplete{});
  }
  co_return co_await settle_output_less(std::move(output), context, guard, rounds, inspector);
}

}  // namespace waterfall::empty

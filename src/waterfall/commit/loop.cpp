/*
 * Pulls an opened attempt's events one at a time, lets `PrePull` classify each, and turns the
 * answer into another pull or the one outcome that ends the attempt. What is held back stays in
 * `PrePull` until an exit: a commit puts it before the committing event, a turn end hands the
 * buffer to `empty::decide`, and a failure discards it unless it holds refusal text. `usage` and
 * `tool_names` grow with the events, so an exit reports what was seen so far. Only a commit passes
 * the relay on; otherwise it is destroyed with the inputs.
 */
#include "waterfall/commit/loop.h"

#include "dialects/readers.h"
#include "relay/collect.h"
#include "settlement/guard/guard.h"
#include "tool_presentation/tool_search.h"
#include "waterfall/attempt/preparation.h"
#include "waterfall/commit/pull.h"
#include "waterfall/empty/empty.h"
#include "waterfall/logprob_refusals.h"

namespace waterfall::commit {

namespace {

using events::Event;
using events::EventKind;

}  // namespace

errors::Failure buffer_overflow_failure() {
  // The class of the relay's own response limit: the public boundary rewrites
  // every malformed_response message, which would tell the client to retry
  // what cannot succeed.
  errors::Failure f = dialects::response_limit_failure();
  // The overflow is found before commit, so the client has seen nothing and another rung can still
  // answer.
  f.failover_eligible = true;
  return f;
}

errors::Failure refused_failure() {
  return errors::Failure::make(errors::FailureClass::refusal, "provider refused the request");
}

boost::asio::awaitable<attempt::AttemptOutcome> pull_until_commit(PullInputs in) {
  // With the flag cleared, `refuses_injection` is false for every failure, so `pull_attempt`
  // cannot return none and the unchecked dereference below holds.
  in.logprobs_injected = false;
  co_return std::move(*co_await pull_attempt(std::move(in)));
}

boost::asio::awaitable<std::optional<attempt::AttemptOutcome>> pull_attempt(PullInputs in) {
  const AttemptContext& ctx = *in.context;
  settlement::AttemptGuard& guard = *in.guard;
  relay::UpstreamRelay& relay = *in.relay;
  PrePull pre(in.rung->reasoning_output_exposed, in.refusal_may_fail_over);
  std::optional<events::Usage> usage;
  std::vector<std::string> tool_names;
  bool produced = false;
  // Before anything was produced, a refusal naming the injected logprobs
  // means the rung cannot carry them, not that the request failed.
  auto refuses_injection = [&](const errors::Failure& failure) {
    // Returning none carries no usage, so an attempt with known usage must end as a failure that
    // reports it. `produced` is set by any event but `failed`, even one that `PrePull` then drops.
    return in.logprobs_injected && !produced && !relay.usage_before_failure(usage) && pre.buffer().empty() &&
           attempt::refuses_logprobs(failure);
  };
  auto failed = [&](std::optional<events::Usage> u, errors::Failure f, std::vector<Event> events = {},
                    bool refusal_failover = false) {
    return attempt::Failed{std::move(u), std::move(f), std::move(events), tool_names, refusal_failover, true,
                           in.replay_repair};
  };

  for (;;) {
    relay::Pulled pulled = co_await relay.next_event(ctx.request_deadline, in.idle, guard.started());
    // An error is a failed pull; a value holding nothing is the end of the stream, which is itself
    // a failure here because a terminal event would have left the loop.
    if (!pulled) {
      if (refuses_injection(pulled.error())) co_return std::nullopt;
      co_return failed(relay.usage_before_failure(usage), pulled.error());
    }
    if (!*pulled) co_return failed(relay.usage_before_failure(usage), relay::no_terminal_failure());
    Event event = std::move(**pulled);
    if (event.kind() != EventKind::failed) {
      // Cleared so that the rung is remembered once. If the reopened attempt fails too, nothing is
      // remembered, as the logprobs may not have been the cause.
      if (in.logprobs_refused) {
        in.logprobs_refused = false;
        waterfall::remember_logprobs_refused(waterfall::logprob_rung_key(*in.rung));
      }
      produced = true;
    }
    // Must run before `feed`, which may move the event into the buffer or the reasoning slot.
    relay::track_event(event, usage, tool_names);
    if (!guard.first_token_at()) guard.first_token_at() = relay.first_token_at();

    const EventKind kind = event.kind();
    switch (pre.feed(event, relay.withholder().held().empty())) {
      case Step::buffered:
      case Step::dropped:
        continue;
      case Step::held:
        // Held reasoning counts as the first token, while buffered and dropped events leave that
        // wait running. Without this call, long private reasoning could run into it.
        relay.end_first_token_wait();
        continue;
      case Step::overflow:
        co_return failed(usage, buffer_overflow_failure());
      case Step::terminal: {
        // The refusal was held back in case another rung could answer. The turn ended with no
        // output to commit, so its events are discarded and a failure takes their place.
        if (pre.buffer_has_refusal()) {
          pre.buffer().clear();
          co_return failed(usage, refused_failure(), {}, ctx.refusal_failover);
        }
        // Withheld tool-search calls are acted on only after a normal end. An incomplete or paused
        // turn goes on to `empty::decide` even when calls are held.
        if (kind == EventKind::completed || kind == EventKind::stop_sequence_matched) {
          if (relay.withholder().overflowed()) co_return failed(usage, tool_presentation::withheld_overflow_failure());
          if (!relay.withholder().held().empty()) {
            co_return attempt::WithheldToolSearch{usage, relay.withholder().held(), tool_names};
          }
        }
        empty::OutputLess output{usage, std::move(pre.buffer()), tool_names, std::move(event), in.depth,
                                 in.replay_repair};
        co_return co_await empty::decide(std::move(output), in.rung->image_output, ctx, guard, *in.rounds,
                                         *in.inspector);
      }
      case Step::failed: {
        const errors::Failure failure = std::get<Event::Failed>(event.value()).failure;
        // The order decides the outcome: reopening without logprobs comes first, then a repeat of
        // the rung, then a plain failure. A buffered refusal rules out the repeat.
        if (refuses_injection(failure)) co_return std::nullopt;
        std::optional<events::Usage> seen = relay.usage_before_failure(usage);
        if (!pre.buffer_has_refusal() && in.repair_after && in.repair_after(failure)) {
          co_return attempt::Repair{std::move(seen), failure, tool_names};
        }
        std::vector<Event> events;
        // Refusal text cut off by another kind of failure travels with the outcome: a refusal
        // delta followed by a throttled failure gives those two events, in that order.
        if (pre.buffer_has_refusal_text() && failure.failure_class != errors::FailureClass::refusal) {
          events = std::move(pre.buffer());
          events.push_back(event);
        }
        const bool refusal_failover = failure.failure_class == errors::FailureClass::refusal && ctx.refusal_failover;
        co_return failed(std::move(seen), failure, std::move(events), refusal_failover);
      }
      case Step::commit:
        // The only step that reaches the code after the switch; the others continue or return.
        break;
    }

    auto committed = std::make_unique<CommittedAttempt>();
    // Read before `prefix` drains the buffer and takes the event. Likewise `prefix` copies the
    // usage before it is moved, and `withheld` is read while `relay` still refers to a live
    // object.
    committed->refusal = pre.refusal_mark(event);
    committed->events = PrivateReasoning::prefix(pre.reasoning(), pre.buffer(), std::move(event),
                                                 usage ? &usage : nullptr);
    relay.commit();
    committed->withheld = !relay.withholder().held().empty();
    committed->usage = std::move(usage);
    committed->tool_names = std::move(tool_names);
    committed->depth = in.depth;
    committed->replay_repair = in.replay_repair;
    committed->relay = std::move(in.relay);
    co_return attempt::Committed{std::move(committed)};
  }
}

}  // namespace waterfall::commit

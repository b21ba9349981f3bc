/*
 * Walks a request along its route until an attempt is committed, an answer is settled or an error
 * ends it. Each turn reserves a rung, runs it through the ladder's steps and passes the outcome
 * on; search_round, repair and failed either return the final result or set the previous_ and
 * after_ members that shape the next reservation. An attempt's settlement must have been taken
 * before another is reserved. The counters decide both whether a reservation is within the caps
 * and whether anything may follow a failure.
 */
#include "waterfall/walk/acquire.h"

#include <algorithm>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "diag/diag.h"
#include "jsonio/budget.h"
#include "metrics/metrics.h"
#include "relay/collect.h"
#include "relay/upstream_relay.h"
#include "settlement/guard/guard.h"
#include "throttle_backoff/jitter.h"
#include "waterfall/delays.h"
#include "waterfall/search_round/negotiate.h"
#include "waterfall/successor.h"
#include "waterfall/walk/exchange.h"

namespace waterfall {

namespace {

using errors::Failure;
using errors::FailureClass;
using errors::PublicError;

constexpr std::string_view kLimitOutsideServed = "an attempt limit outside what the gateway serves";

boost::asio::awaitable<void> sleep_for(delays::Duration d) {
  // The coroutine suspends here without blocking its thread; a cancelled wait is thrown to the
  // caller, so the steps after the sleep do not run.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Walk state for one call; dropped with it.
struct Walk {
  // These three are borrowed and must outlive the walk, including its suspensions.
  const AttemptContext& ctx;
  settlement::AttemptGuard& guard;
  LadderSteps& steps;

  std::uint32_t attempt_count = 0;
  // Counted per rung: `same` leaves out attempts that follow a search round or a repair,
  // `physical` includes them, and `redials` counts the throttle waits taken.
  std::vector<std::uint32_t> same, physical, redials;
  std::optional<std::size_t> previous_depth;
  std::optional<Failure> previous_failure;
  std::optional<std::uint32_t> largest_throttled;
  // What each round's replacement rung holds, charged to the request's
  // account for as long as the rung is kept (released after it).
  std::vector<std::unique_ptr<jsonio::Claim>> override_charges;
  // Once a round is accepted, its rung stands in for the route's at that depth in later attempts.
  std::vector<std::optional<deployment_wire::DeploymentWire>> overrides;
  std::vector<std::optional<boost::json::value>> slots;
  std::vector<tool_search::ToolSearchRound> rounds;
  std::uint32_t round_count = 0;
  bool after_redial = false, after_round = false, after_repair = false;

  // The per-rung vectors get the route's length, so a depth must lie inside the route before it is
  // used as an index.
  Walk(const AttemptContext& c, settlement::AttemptGuard& g, LadderSteps& s)
      : ctx(c), guard(g), steps(s), same(c.route.size()), physical(c.route.size()), redials(c.route.size()),
        override_charges(c.route.size()), overrides(c.route.size()), slots(c.route.size()) {}

  // Asks about one more attempt: before run raises the counters it judges the one just reserved,
  // afterwards the next one.
  bool caps_hold(std::size_t depth) const { return within_attempt_caps(ctx.limits, attempt_count, physical[depth]); }

  // Where the walk goes after an attempt: a result, or back to the exchange.
  using Next = std::optional<Won>;

  boost::asio::awaitable<Won> run();
  boost::asio::awaitable<Next> search_round(std::size_t depth, attempt::WithheldToolSearch withheld);
  boost::asio::awaitable<Next> repair(std::size_t depth, attempt::Repair repair);
  boost::asio::awaitable<Next> failed(std::size_t depth, attempt::Failed failed);
};

boost::asio::awaitable<Won> Walk::run() {
  // With a limit out of range nothing is reserved, so the request is abandoned; there is no
  // attempt to settle.
  if (const std::string_view member = retry_policy_fault(ctx.limits, ctx.backoff); !member.empty()) {
    diag::wire_contract_failed("admission", kLimitOutsideServed, member);
    co_await guard.abandon(Failure::make(FailureClass::internal, "gateway retry policy contract failed"));
    co_return PublicError::internal_error();
  }
  for (;;) {
    ExchangeState exchange{attempt_count, previous_depth, &previous_failure, largest_throttled,
                           after_redial, after_round, after_repair};
    // Each mark describes one reservation and is cleared before the exchange, but the counting
    // below still needs these two.
    const bool follows_round = after_round;
    const bool repairing = after_repair;
    after_redial = after_round = after_repair = false;
    auto reserved = co_await start_attempt(ctx, guard, exchange);
    if (auto* error = std::get_if<PublicError>(&reserved)) co_return std::move(*error);
    const std::size_t d = std::get<Reserved>(reserved).depth;

    // Coming back to the rung just tried counts as a retry, except for a round's replacement. An
    // empty previous_depth equals no depth, so the first attempt is not counted.
    if (previous_depth == d && !follows_round) {
      metrics::METRICS.open_retries.fetch_add(1, std::memory_order_relaxed);
    }
    // The depth comes from the reply, so the caps are tested again on it. This attempt is not yet
    // counted: with a total of 3, two earlier attempts pass and three do not. It is already open,
    // hence settled rather than abandoned.
    if (!caps_hold(d)) {
      diag::wire_contract_failed("attempt", kStartedPastACap);
      co_await guard.settle(
          "failed", {}, std::nullopt,
          Failure::make(FailureClass::internal, "gateway reserved beyond the request attempt budget"), true);
      co_return PublicError::internal_error();
    }
    ++attempt_count;
    ++physical[d];
    if (!follows_round && !repairing) ++same[d];

    const deployment_wire::DeploymentWire& rung = overrides[d] ? *overrides[d] : ctx.route[d];
    attempt::AttemptOutcome outcome =
        co_await steps.run_attempt(ctx, guard, rung, slots[d], rounds, d, repairing);

    // Recorded before the dispatch below, where the outcome is moved away and its attempt settled.
    if (guard.input_gate()) {
      const Failure* f = nullptr;
      if (auto* x = std::get_if<attempt::Failed>(&outcome)) f = &x->failure;
      if (auto* x = std::get_if<attempt::Repair>(&outcome)) f = &x->failure;
      if (f != nullptr) guard.observation().record(events::Event(events::Event::Failed{*f}));
    }

    Next next;
    if (auto* c = std::get_if<attempt::Committed>(&outcome)) {
      guard.upstream_provider() = c->attempt->relay ? c->attempt->relay->upstream_provider() : std::nullopt;
      c->attempt->rounds = std::move(rounds);
      co_return std::move(c->attempt);
    } else if (auto* s = std::get_if<attempt::Settled>(&outcome)) {
      s->attempt.rounds = std::move(rounds);
      co_return std::move(s->attempt);
    } else if (auto* w = std::get_if<attempt::WithheldToolSearch>(&outcome)) {
      next = co_await search_round(d, std::move(*w));
    } else if (auto* p = std::get_if<attempt::Repair>(&outcome)) {
      next = co_await repair(d, std::move(*p));
    } else if (std::holds_alternative<attempt::Nothing>(outcome)) {
      co_return PublicError::internal_error();
    } else if (auto* e = std::get_if<PublicError>(&outcome)) {
      co_return std::move(*e);
    } else {
      next = co_await failed(d, std::move(std::get<attempt::Failed>(outcome)));
    }
    // An empty value means the branch has prepared the state for another reservation.
    if (next) co_return std::move(*next);
  }
}

boost::asio::awaitable<Walk::Next> Walk::search_round(std::size_t d, attempt::WithheldToolSearch w) {
  const std::uint32_t budget = ctx.tool_search ? ctx.tool_search->max_rounds : 0;
  // Evaluated once so that the test and the choice of failure agree. Spent caps take precedence;
  // every other cause, a passed deadline included, is reported as a spent round budget.
  const bool caps = caps_hold(d);
  if (!ctx.tool_search || round_count >= budget || !caps || !(ctx.request_deadline > Clock::now())) {
    Failure failure = caps ? search_round::budget_exhausted() : search_round::attempt_limit_failure();
    co_await guard.settle("failed", w.tool_names, w.usage, failure, true);
    if (failure.failure_class == FailureClass::internal) co_return PublicError::internal_error();
    co_return public_error_of(failure);
  }
  ++round_count;
  auto charge = std::make_unique<jsonio::Claim>(ctx.budget);
  auto reply =
      co_await search_round::negotiate(w.calls, w.tool_names, d, w.usage, ctx, guard, rounds, round_count, *charge);
  if (auto* error = std::get_if<PublicError>(&reply)) co_return std::move(*error);
  auto& accepted = std::get<tool_search::ToolSearchRoundReply>(reply);
  // Raising the count to the budget makes a further withheld search fail the test above: with a
  // budget of 4 after one round, it goes from 1 to 4.
  if (accepted.exhausted) round_count = budget;
  // The rung is replaced first and its claim second, so the earlier rung's charge is not dropped
  // ahead of it.
  overrides[d] = std::move(accepted.wire);
  override_charges[d] = std::move(charge);
  slots[d].reset();
  previous_depth = d;
  // The attempt was settled as completed, so the next reservation has no failure to report.
  previous_failure.reset();
  after_round = true;
  co_return std::nullopt;
}

boost::asio::awaitable<Walk::Next> Walk::repair(std::size_t d, attempt::Repair p) {
  // Decided before settling, because the settlement must say whether this attempt ends the
  // request.
  const bool retry = caps_hold(d) && ctx.retry_deadline() > Clock::now();
  bool taken = co_await guard.settle("failed", p.tool_names, p.usage, p.failure, !retry);
  if (!taken) co_return PublicError::internal_error();
  if (!retry) co_return public_error_of(p.failure);
  previous_depth = d;
  previous_failure.reset();
  after_repair = true;
  co_return std::nullopt;
}

boost::asio::awaitable<Walk::Next> Walk::failed(std::size_t d, attempt::Failed f) {
  if (f.opened) guard.opened() = true;
  if (f.failure.failure_class == FailureClass::throttled && f.failure.retry_after_seconds) {
    // Keeps the maximum over the walk: reports of 5, 20 and 10 seconds leave 20.
    largest_throttled = std::max(largest_throttled.value_or(0), *f.failure.retry_after_seconds);
  }
  // `boundary` is the form that is settled and answered; `kept` steers the retry decisions, may
  // lose its same-deployment flag below, and goes into the next reservation.
  const Failure boundary = Failure::boundary(f.failure);
  Failure kept = f.failure;

  std::optional<delays::Duration> redial;
  delays::Backoff backoff;
  // With the caps spent the bound equals the count, so the strict comparison in successor_possible
  // rules out this rung. If only the physical cap is spent, a later rung may still follow.
  std::uint32_t same_bound = same[d];
  if (caps_hold(d)) {
    same_bound = ctx.limits.maximum_same_deployment_attempts;
    // The delays use the route's own rung, even where a round has replaced it.
    const deployment_wire::DeploymentWire& admitted = ctx.route[d];
    delays::Inputs in;
    in.request_id = ctx.request_id;
    in.rung = &admitted;
    in.failure = &kept;
    in.backoff = &ctx.backoff;
    in.throttle_redial = &ctx.throttle_redial;
    in.budget_seconds = delays::first_byte_budget(admitted, ctx.first_byte_timeout,
                                                  ctx.time_to_first_byte_seconds_per_million_input_tokens,
                                                  ctx.input_token_estimate);
    in.remaining = std::max<delays::Duration>(ctx.request_deadline - Clock::now(), delays::Duration(0));
    in.attempt_count = attempt_count;
    in.redials = redials[d];
    in.same_deployment_attempts = same[d];
    in.maximum_same_deployment_attempts = ctx.limits.maximum_same_deployment_attempts;
    in.jitter = throttle_backoff::jitter_unit;
    redial = delays::throttle_redial_delay(in);
    backoff = delays::backoff_delay(in);
    // This closes only the retry on the same rung; fail-over to a later one is still judged by the
    // failure's other fields.
    if (backoff.kind == delays::Backoff::Kind::unavailable) kept.retryable_same_deployment = false;
  }

  // A redial goes ahead of the search for a successor. The attempt is settled before the sleep so
  // that it does not stay open during the wait.
  if (redial) {
    if (!co_await guard.settle("failed", f.tool_names, f.usage, boundary, false)) {
      co_return PublicError::internal_error();
    }
    co_await sleep_for(*redial);
    ++redials[d];
    after_redial = true;
    previous_depth = d;
    previous_failure = std::move(kept);
    co_return std::nullopt;
  }

  const bool successor =
      successor::successor_possible(ctx.limits.maximum_total_attempts, same_bound, ctx.route, ctx.retry_deadline(),
                                    attempt_count, same[d], d, kept, f.refusal_failover);
  const bool empty = kept.failure_class == FailureClass::empty_completion;
  // Events are inspected only when nothing follows, since a successor means they are dropped
  // unserved. A refusal here replaces the original failure in both the settlement and the answer.
  if (!successor && (!f.events.empty() || empty)) {
    std::optional<Failure> refused = co_await steps.inspect_outward(ctx, rounds, f.events);
    if (refused) {
      if (!co_await guard.settle("failed", f.tool_names, f.usage, *refused, true)) {
        co_return PublicError::internal_error();
      }
      co_return public_error_of(*refused);
    }
  }
  // An answer served from the failure is settled by the route, as every
  // whole answer is.
  const bool answers = !successor && (!f.events.empty() || empty);
  if (answers) {
    OwedAccount account{"failed", std::move(f.tool_names), std::move(f.usage), boundary};
    if (!f.events.empty()) {
      co_return SettledAttempt{std::move(f.events), {}, d, f.replay_repair, false, std::move(account)};
    }
    // An empty completion without events is still answered as a whole: the usage, if known, then
    // the completed event.
    std::vector<events::Event> served;
    if (account.usage) served.emplace_back(events::Event::Usage{*account.usage});
    served.emplace_back(events::Event::Completed{});
    co_return SettledAttempt{std::move(served), std::move(rounds), d, f.replay_repair, true, std::move(account)};
  }
  if (!co_await guard.settle("failed", f.tool_names, f.usage, boundary, !successor)) {
    co_return PublicError::internal_error();
  }
  if (successor) {
    // The next reservation has yet to name its rung, so the wait is taken whichever one follows.
    if (backoff.kind == delays::Backoff::Kind::wait && backoff.wait > delays::Duration(0)) {
      co_await sleep_for(backoff.wait);
    }
    previous_depth = d;
    previous_failure = std::move(kept);
    co_return std::nullopt;
  }
  Failure answered = boundary;
  delays::fold_throttled_retry_after(answered, largest_throttled);
  co_return relay::collection_public_error(answered);
}

}  // namespace

boost::asio::awaitable<Won> acquire_attempt(const AttemptContext& context, settlement::AttemptGuard& guard,
                                            LadderSteps& steps) {
  // The walk lives in this coroutine's frame, which keeps its replacement rungs and their claims
  // alive until run has finished.
  Walk walk(context, guard, steps);
  co_return co_await walk.run();
}

}  // namespace waterfall

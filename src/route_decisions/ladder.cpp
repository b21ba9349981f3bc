/*
 * Runs the attempts of one decision request and turns the winning reply into the body to serve.
 * run_ladder gives the shared walk a DecisionAttempts object, whose run calls dispatch for the
 * rung at the walk's depth. dispatch checks the rung, sends its payload and passes the opened
 * response to collect_response, which reads the bytes and has judge parse and check them. Failures
 * come back as values at every step. The settlement guard and the budget are shared by the
 * attempts, so each step records or charges there as it goes.
 */
#include "route_decisions/ladder.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "dialects/readers.h"
#include "jsonio/compact_json.h"
#include "rate_limit_headers/harvest.h"
#include "route_decisions/failures.h"
#include "route_decisions/openai/answers.h"
#include "route_decisions/rules.h"
#include "route_decisions/strict_json.h"
#include "runtime/blocking.h"
#include "upstream/open.h"
#include "waterfall/one_body/body.h"
#include "waterfall/one_body/walk.h"

namespace route_decisions {

namespace asio = boost::asio;

namespace {

using one_body_route::Served;
using Outcome = common::Expected<Served, errors::PublicError>;

// The reply's name in the failures and lines about it.
constexpr std::string_view kDecisionReply = "decision";

// What a wire asks of its rungs and of their replies.
struct WireRules {
  // Must equal the rung's own dialect text, or dispatch refuses the rung before sending.
  std::string_view rung_dialect;
  // Given to the open call, and not always a twin of the text above: an "openai_responses" rung is
  // opened as openai_compatible.
  dialects::Dialect opening;
};

WireRules rules_of(DecisionWire wire) {
  if (wire == DecisionWire::openai) return {"openai_responses", dialects::Dialect::openai_compatible};
  return {"quillet_velmora", dialects::Dialect::quillet_velmora};
}

// Kept apart from the answer check so that token counts can be had from a reply whose answers are
// then refused.
Checked<events::Usage> early_usage(DecisionWire wire, const boost::json::value& document) {
  return wire == DecisionWire::openai ? openai::openai_decision_usage(document) : decision_usage(document);
}

// Takes the document by value because both branches move parts out of it. The checks on the openai
// wire read it first, since a moved member could no longer be compared.
Checked<Served> checked_answer(const DecisionsAdmission& admission, boost::json::value document,
                               std::size_t depth) {
  if (admission.wire == DecisionWire::velmora) {
    Checked<PublicDecisions> checked = public_decisions(std::move(document), admission);
    if (!checked) return common::unexpected(std::move(checked).error());
    return Served{std::move(checked->body), checked->usage, depth, nullptr};
  }
  Checked<events::Usage> usage = openai::check_answer_document(document, admission.openai_questions);
  if (!usage) return common::unexpected(std::move(usage).error());
  // The check has read both members; the provider's values go out as read.
  boost::json::object& reply = document.as_object();
  // Built afresh, so nothing but these three members goes out, and the model is the admission's
  // alias whatever name the provider put in its reply.
  boost::json::object body;
  body["model"] = admission.alias;
  body["answers"] = std::move(reply["answers"]);
  body["usage"] = std::move(reply["usage"]);
  return Served{std::move(body), *usage, depth, nullptr};
}

// The strict reading, the early usage and the answer check of one reply.
struct Judged {
  // Can be set while result holds a failure; empty when the text did not parse or the usage did
  // not read.
  std::optional<events::Usage> usage;
  Checked<Served> result;
};

errors::Failure not_strict() { return malformed("decision response is not strict JSON"); }

// Parses the bytes, reads the usage, then checks the answers, in that order because the last step
// consumes the document.
Judged judge(const DecisionsAdmission& admission, std::string bytes, std::size_t depth,
             one_body_route::ReplyClaims claims) {
  // Taken before the bytes are moved away; the over-budget failure reports it.
  const std::uint64_t length = bytes.size();
  jsonio::Result<boost::json::value> document =
      one_body_route::parse_reply_text(std::move(bytes), claims, strict_json::options());
  // Running out of budget and breaking strict JSON are different failures, so the parser's
  // over_budget flag picks between them.
  if (!document) {
    return Judged{std::nullopt, common::unexpected(document.error().over_budget
                                                       ? dialects::reply_over_budget(kDecisionReply, length)
                                                       : not_strict())};
  }
  // A usage that cannot be read is dropped here without failing the reply. On the openai wire the
  // answer check reads it again at its end and returns that failure itself.
  std::optional<events::Usage> usage;
  if (Checked<events::Usage> read = early_usage(admission.wire, *document)) usage = *read;
  return Judged{usage, checked_answer(admission, std::move(*document), depth)};
}

// Reads the whole body under both the gap and the deadline, judges it, records its usage and
// reserves room for the answer. The references must stay valid until the returned awaitable has
// finished.
asio::awaitable<Checked<Served>> collect_response(upstream::network::Response response, Clock::duration gap,
                                                  Clock::time_point deadline, const DecisionsAdmission& admission,
                                                  std::size_t depth, settlement::AttemptGuard& guard,
                                                  jsonio::Budget* budget) {
  // Its failures keep flags that the flag rule clears: this wire retries
  // and fails over only on the provider's own rejection.
  // The reply's text is charged until it is parsed; the tree the answer is
  // taken from, and the answer's room, until the answer is written; all on
  // the room taken for the reply.
  auto held = std::make_unique<one_body_route::HeldReply>(budget);
  // Points into the HeldReply on the heap, so the address stays good when held is later moved into
  // the result.
  jsonio::Claim text(&held->room);
  co_await one_body_route::take_reply_room(held->room, response, waterfall::one_body::wait_limit(gap, deadline));
  Checked<std::string> bytes =
      co_await waterfall::one_body::read_bounded_body(response, deadline, gap, kDecisionReply, &text);
  if (!bytes) co_return common::unexpected(std::move(bytes).error());
  const one_body_route::ReplyClaims claims{&text, &held->tree};
  // Stays empty if the work ends before its assignment, which is how the check after the call
  // notices that it threw.
  std::optional<Judged> judged;
  const std::uint64_t length = bytes->size();
  // The lambda uses this coroutine's locals by reference, which holds because the call is awaited
  // before any of them goes away.
  co_await runtime::run_over(length, [&] { judged = judge(admission, std::move(*bytes), depth, claims); });
  // What the work throws is swallowed: memory running out, the gateway's
  // own want, not the provider's fault.
  if (!judged) co_return common::unexpected(dialects::reply_over_budget(kDecisionReply, length));
  // Recorded even for an answer refused below: the provider's token counts
  // go with the failed attempt's settlement.
  if (judged->usage) guard.observation().record(events::Event(events::Event::Usage{*judged->usage}));
  // An accepted answer that is ready at or after the deadline becomes a timeout, while a refused
  // one keeps its own failure.
  if (judged->result && Clock::now() >= deadline) co_return common::unexpected(deadline_failure());
  if (judged->result) {
    // The rebuilt answer needs room of its own, so a reply that was read and parsed within the
    // budget can still fail here. The failure then reports the answer's size, not the reply's
    // length.
    if (!held->reserve_answer(judged->result->body)) {
      co_return common::unexpected(dialects::reply_over_budget(kDecisionReply, held->answer_size));
    }
    held->room.trim();
    // From here the charges live as long as the Served does. On every earlier return held is
    // destroyed with this coroutine.
    judged->result->held = std::move(held);
  }
  co_return std::move(judged->result);
}

// The decision's attempts on the one-body walk: an answer that passes the
// checks wins.
class DecisionAttempts final : public waterfall::one_body::Attempts {
 public:
  // Keeps references to the state, admission and budget, so all three must outlive the walk;
  // run_ladder awaits it to the end.
  DecisionAttempts(const server::AppState& state, const DecisionsAdmission& admission, Clock::time_point deadline,
                   jsonio::Budget& budget)
      : state_(state), admission_(admission), deadline_(deadline), budget_(budget) {}

  // waterfall::one_body::Attempts
  asio::awaitable<std::optional<errors::Failure>> run(settlement::AttemptGuard& guard,
                                                      const deployment_wire::DeploymentWire&,
                                                      std::size_t depth) override {
    // Returning a failure tells the walk that this attempt lost, and an empty optional that it
    // won.
    Checked<Served> attempt = co_await dispatch(deadline_, state_, depth, admission_, guard, &budget_);
    if (!attempt) co_return std::move(attempt).error();
    served_ = std::move(*attempt);
    co_return std::nullopt;
  }

  // Valid once, after run has returned no failure: served_ is empty before that and moved from
  // afterwards.
  Served take_served() { return std::move(*served_); }

 private:
  const server::AppState& state_;
  const DecisionsAdmission& admission_;
  Clock::time_point deadline_;
  jsonio::Budget& budget_;
  std::optional<Served> served_;
};

}  // namespace

// Tests the rung and the deadline before writing anything, so those refusals leave the guard
// untouched. The depth must index a rung of the route.
asio::awaitable<Checked<Served>> dispatch(Clock::time_point deadline, const server::AppState& state,
                                                std::size_t depth, const DecisionsAdmission& admission,
                                                settlement::AttemptGuard& guard, jsonio::Budget* budget) {
  const deployment_wire::DeploymentWire& rung = admission.route[depth];
  const WireRules rules = rules_of(admission.wire);
  if (rung.dialect != rules.rung_dialect || !std::isfinite(rung.timeout_seconds)) {
    co_return common::unexpected(wire_failure());
  }
  const Clock::time_point now = Clock::now();
  if (now >= deadline) co_return common::unexpected(deadline_failure());
  // The value is known to be finite here, so none means 2^64 seconds or more.
  const std::optional<Clock::duration> gap = attempt_timeout(rung.timeout_seconds);
  if (!gap) co_return common::unexpected(wire_failure());

  // Lives until this coroutine ends, which includes the reading of the reply.
  jsonio::Claim sent(budget);
  std::optional<upstream::WrittenBody> written = co_await upstream::write_body(rung.upstream_payload, std::nullopt, sent);
  if (!written) co_return common::unexpected(errors::Failure::over_budget());
  // The opening gets the shorter of the rung's gap and the time left when now was read: with a gap
  // of 30 s and 12 s left, it gets 12 s. That difference is positive because of the deadline test
  // above.
  upstream::OpenResult opened =
      co_await upstream::open_decision_stream(std::min(*gap, deadline - now), *state.upstream, rung.url, rung.headers,
                                              rung.idempotency_key, rung.upstream_payload, std::move(*written),
                                              rules.opening);
  if (!opened) co_return common::unexpected(std::move(opened).error());
  // Set after a successful open, and before the reply is read, so a reply that fails later still
  // counts as dispatched.
  guard.opened() = true;
  guard.dispatched() = true;
  guard.rate_limit_headers() = rate_limit_headers::harvest_rate_limit_headers(opened->headers());
  co_return co_await collect_response(std::move(*opened), *gap, deadline, admission, depth, guard, budget);
}

asio::awaitable<Outcome> run_ladder(Clock::time_point deadline, const server::AppState& state,
                                    const DecisionsAdmission& admission, std::string_view raw_key,
                                    settlement::AttemptGuard& guard, jsonio::Budget& budget) {
  waterfall::one_body::Rules rules;
  rules.contract_message = kWireContractMessage;
  rules.failure_keys = waterfall::FailureKeys::decision;
  rules.caps_bound_start = true;
  // Has the walk apply this wire's own rule for clearing the retry and failover flags.
  rules.flag_rule = apply_flag_rule;
  const auto ladder = waterfall::one_body::Ladder::of(admission, raw_key, deadline, rules);
  DecisionAttempts attempts(state, admission, deadline, budget);
  auto won = co_await waterfall::one_body::walk(ladder, guard, attempts);
  if (!won) co_return common::unexpected(std::move(won.error()));
  // A win means that run returned no failure, which it does just after filling served_.
  co_return attempts.take_served();
}

}  // namespace route_decisions

#include "route_decisions/ladder.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "bridge/bridge.h"
#include "diag/diag.h"
#include "metrics/metrics.h"
#include "rate_limit_headers/harvest.h"
#include "route_decisions/failures.h"
#include "route_decisions/ladder_state.h"
#include "route_decisions/openai/answers.h"
#include "route_decisions/strict_json.h"
#include "runtime/blocking.h"
#include "stream_errors/classify.h"
#include "upstream/open.h"
#include "waterfall/one_body/body.h"
#include "waterfall/start_exchange.h"
#include "waterfall/successor.h"
#include "waterfall/walk/exchange.h"

namespace route_decisions {

namespace asio = boost::asio;

namespace {

using Outcome = common::Expected<LadderResult, errors::PublicError>;

// Replies larger than this are parsed and checked on the blocking pool, so a
// loop thread never spends long on one provider's answer.
constexpr std::size_t kInlineParseLimit = 1 << 20;

// What a wire asks of its rungs and of their replies.
struct WireRules {
  std::string_view rung_dialect;
  dialects::Dialect opening;
};

WireRules rules_of(DecisionWire wire) {
  if (wire == DecisionWire::openai) return {"openai_responses", dialects::Dialect::openai_compatible};
  return {"quillet_velmora", dialects::Dialect::quillet_velmora};
}

Checked<events::Usage> early_usage(DecisionWire wire, const boost::json::value& document) {
  return wire == DecisionWire::openai ? openai::openai_decision_usage(document) : decision_usage(document);
}

Checked<LadderResult> checked_answer(const DecisionsAdmission& admission, boost::json::value document,
                                     std::size_t depth) {
  if (admission.wire == DecisionWire::velmora) {
    Checked<PublicDecisions> checked = public_decisions(std::move(document), admission);
    if (!checked) return common::unexpected(std::move(checked).error());
    return LadderResult{std::move(checked->body), checked->usage, depth};
  }
  Checked<events::Usage> usage = openai::check_answer_document(document, admission.openai_questions);
  if (!usage) return common::unexpected(std::move(usage).error());
  // The check has read both members; the provider's values go out as read.
  boost::json::object& reply = document.as_object();
  boost::json::object body;
  body["model"] = admission.alias;
  body["answers"] = std::move(reply["answers"]);
  body["usage"] = std::move(reply["usage"]);
  return LadderResult{std::move(body), *usage, depth};
}

// The strict reading, the early usage and the answer check of one reply.
struct Judged {
  std::optional<events::Usage> usage;
  Checked<LadderResult> result;
};

errors::Failure not_strict() { return malformed("decision response is not strict JSON"); }

Judged judge(const DecisionsAdmission& admission, std::string bytes, std::size_t depth) {
  jsonio::Result<boost::json::value> document = strict_json::Unique(bytes);
  std::string().swap(bytes);
  if (!document) return Judged{std::nullopt, common::unexpected(not_strict())};
  std::optional<events::Usage> usage;
  if (Checked<events::Usage> read = early_usage(admission.wire, *document)) usage = *read;
  return Judged{usage, checked_answer(admission, std::move(*document), depth)};
}

asio::awaitable<Checked<LadderResult>> collect_response(upstream::network::Response response,
                                                        Clock::duration gap, Clock::time_point deadline,
                                                        const DecisionsAdmission& admission, std::size_t depth,
                                                        settlement::AttemptGuard& guard) {
  // Its failures keep flags that the flag rule clears: this wire retries
  // and fails over only on the provider's own rejection.
  Checked<std::string> bytes = co_await waterfall::one_body::read_bounded_body(response, deadline, gap, "decision");
  if (!bytes) co_return common::unexpected(std::move(bytes).error());
  std::optional<Judged> judged;
  if (bytes->size() <= kInlineParseLimit) {
    judged = judge(admission, std::move(*bytes), depth);
  } else {
    std::function<void()> parse = [&] { judged = judge(admission, std::move(*bytes), depth); };
    co_await runtime::run_blocking(std::move(parse));
    // The pool swallows what the work throws (memory running out).
    if (!judged) co_return common::unexpected(not_strict());
  }
  // Recorded even for an answer refused below: the provider's token counts
  // go with the failed attempt's settlement.
  if (judged->usage) guard.observation().record(events::Event(events::Event::Usage{*judged->usage}));
  if (judged->result && Clock::now() >= deadline) co_return common::unexpected(deadline_failure());
  co_return std::move(judged->result);
}

}  // namespace

asio::awaitable<Checked<LadderResult>> dispatch(Clock::time_point deadline, const server::AppState& state,
                                                std::size_t depth, const DecisionsAdmission& admission,
                                                settlement::AttemptGuard& guard) {
  const waterfall::wire::DeploymentWire& rung = admission.route[depth];
  const WireRules rules = rules_of(admission.wire);
  if (rung.dialect != rules.rung_dialect || !std::isfinite(rung.timeout_seconds)) {
    co_return common::unexpected(wire_failure());
  }
  const Clock::time_point now = Clock::now();
  if (now >= deadline) co_return common::unexpected(deadline_failure());
  const std::optional<Clock::duration> gap = attempt_timeout(rung.timeout_seconds);
  if (!gap) co_return common::unexpected(wire_failure());

  upstream::OpenResult opened =
      co_await upstream::open_decision_stream(std::min(*gap, deadline - now), *state.upstream, rung.url, rung.headers,
                                              rung.idempotency_key, rung.upstream_payload, rules.opening);
  if (!opened) co_return common::unexpected(std::move(opened).error());
  guard.opened() = true;
  guard.dispatched() = true;
  guard.rate_limit_headers() = rate_limit_headers::harvest_rate_limit_headers(opened->headers());
  co_return co_await collect_response(std::move(*opened), *gap, deadline, admission, depth, guard);
}

asio::awaitable<Outcome> run_ladder(Clock::time_point deadline, const server::AppState& state,
                                    const DecisionsAdmission& admission, std::string_view raw_key,
                                    settlement::AttemptGuard& guard) {
  LadderState ladder(admission);
  for (;;) {
    // Awaited to the end like every other ladder's: an attempt the control
    // plane starts is always bound, and so always settled. Past the deadline
    // the attempt sends nothing and ends as a timeout.
    bridge::CallResult called =
        co_await state.bridge->call("start_attempt", ladder.start_argument(admission.request_id, raw_key));
    if (!called) {
      guard.disarm_finalized();
      co_return common::unexpected(std::move(called.error()));
    }
    jsonio::Result<waterfall::StartResponse> reply = waterfall::parse_start_response(*called);
    if (!reply) {
      diag::wire_contract_failed("attempt", reply.error());
      co_await guard.abandon(wire_failure());
      co_return common::unexpected(errors::PublicError::internal_error());
    }
    if (reply->exhausted) {
      guard.disarm_finalized();
      const errors::Failure chosen = reply->failure            ? *reply->failure
                                     : ladder.last_failure() ? *ladder.last_failure()
                                                             : waterfall::exhausted_default_failure();
      errors::PublicError error = waterfall::public_error_of(chosen);
      error.known_unbilled = reply->known_unbilled;
      co_return common::unexpected(std::move(error));
    }
    if (!reply->attempt_id || !reply->route_depth) {
      diag::wire_contract_failed("attempt", waterfall::kStartedWithoutAttempt);
      co_await guard.abandon(wire_failure());
      co_return common::unexpected(errors::PublicError::internal_error());
    }
    guard.rebind(std::move(*reply->attempt_id));
    // A rung outside the route or past a cap breaks the control plane's
    // side of the contract: that attempt ends before anything is sent.
    if (!ladder.admits(*reply->route_depth)) {
      diag::wire_contract_failed("attempt", "route_depth outside the route or past a cap");
      co_await guard.settle("failed", {}, std::nullopt, wire_failure(), true);
      co_return common::unexpected(errors::PublicError::internal_error());
    }
    const auto depth = static_cast<std::size_t>(*reply->route_depth);
    if (ladder.start(depth)) metrics::METRICS.open_retries.fetch_add(1, std::memory_order_relaxed);

    Checked<LadderResult> attempt = co_await dispatch(deadline, state, depth, admission, guard);
    if (attempt) co_return std::move(*attempt);

    errors::Failure failure = std::move(attempt).error();
    const waterfall::wire::DeploymentWire& rung = admission.route[depth];
    if (rung.billing_customer_managed) {
      failure = stream_errors::customer_credential_failure(std::move(failure), rung.provider);
    }
    apply_flag_rule(failure, ladder.tries(depth) >= ladder.same_rung_cap());
    errors::Failure settled = errors::Failure::boundary(failure);
    const bool more = waterfall::successor::successor_possible(
        ladder.total_cap(), ladder.same_rung_cap(), admission.route, deadline, ladder.attempts(),
        ladder.tries(depth), depth, failure, false);
    if (!co_await guard.settle("failed", {}, std::nullopt, settled, !more)) {
      co_return common::unexpected(errors::PublicError::internal_error());
    }
    if (!more) co_return common::unexpected(waterfall::public_error_of(settled));
    ladder.remember(depth, std::move(failure));
  }
}

}  // namespace route_decisions

/*
 * Runs one attempt on one rung, from signing to an outcome. Headers are signed first, then the
 * context cache may replace the rung with an overlay, replay repair may replace the payload, and
 * logprobs may be added to a copy of it. A loop then writes the body, opens the request and hands
 * the response through a configured relay to the commit loop. The loop goes round again when the
 * provider refuses the added logprobs. Progress is recorded in the caller's guard, and a failure
 * that calls for a changed request comes back as a `Repair` outcome rather than a `Failed` one.
 */
#include "waterfall/attempt/run.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "capture/port.h"
#include "dialects/dialect.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "rate_limit_headers/harvest.h"
#include "relay/failures.h"
#include "relay/upstream_relay.h"
#include "replay_repair/repair.h"
#include "settlement/guard/guard.h"
#include "stream_errors/classify.h"
#include "upstream/open.h"
#include "waterfall/attempt/preparation.h"
#include "waterfall/commit/loop.h"
#include "waterfall/dispatch/dispatch.h"

namespace waterfall::attempt {

namespace {

// Nothing was read from the provider: no usage, no events, no marks.
Failed failed_before_dispatch(errors::Failure failure) {
  Failed out{std::nullopt, std::move(failure), {}, {}, false, false, false};
  return out;
}

// Zero for a deadline already passed, so a negative wait never reaches the opening.
Clock::duration left_until(Clock::time_point deadline, Clock::time_point now) {
  return deadline > now ? deadline - now : Clock::duration::zero();
}

// Any `top_logprobs` other than null counts, even 0; failing that, `include` must be an array
// holding exactly this string. A payload such as {"top_logprobs": null, "include": []} asks for
// none.
bool wants_responses_logprobs(const boost::json::value& payload) {
  if (!payload.is_object()) return false;
  const boost::json::object& o = payload.as_object();
  const boost::json::value* top = o.if_contains("top_logprobs");
  if (top != nullptr && !top->is_null()) return true;
  const boost::json::value* include = o.if_contains("include");
  if (include == nullptr || !include->is_array()) return false;
  const boost::json::array& items = include->as_array();
  return std::any_of(items.begin(), items.end(), [](const boost::json::value& item) {
    return item.is_string() && item.as_string() == "message.output_text.logprobs";
  });
}

// Has to run before the relay is handed to the commit loop, since these settings decide how the
// stream is read. It is given the effective rung, so values changed by the cache overlay apply
// here too.
void configure(relay::UpstreamRelay& relay, const AttemptContext& context, const deployment_wire::DeploymentWire& rung,
               dialects::Dialect dialect, settlement::AttemptGuard& guard, bool injected) {
  // The decoder raises only an SSE limit; other framings keep theirs.
  relay.set_image_output(rung.image_output);
  relay.set_observation(guard.observation().relay_view());
  relay.set_stop_sequences(rung.stop_sequences);
  dialects::Normalizer& normalizer = relay.normalizer();
  // The rung's own model stays readable in a provider-declared failure.
  if (!rung.model_id.empty()) normalizer.set_masked_texts({rung.model_id});
  switch (chat_logprobs_mode(context, rung, injected)) {
    case dialects::ChatLogprobsMode::emit:
      normalizer.emit_chat_logprobs();
      break;
    case dialects::ChatLogprobsMode::retain:
      normalizer.retain_chat_logprobs(capture::chat_logprob_retention());
      break;
    case dialects::ChatLogprobsMode::off:
      break;
  }
  normalizer.set_responses_logprobs_wanted(wants_responses_logprobs(rung.upstream_payload));
  // Injected logprobs are capture's: the client never asked for them.
  relay.held_logprobs().injected = injected;
  relay.set_serialize_tool_calls(rung.serialize_tool_calls);
  if (dialect == dialects::Dialect::openai_compatible) {
    normalizer.set_cache_writes_within_reads(rung.cache_writes_within_reads);
  }
  if (dialect == dialects::Dialect::gemini_generate_content && rung.explicit_cache_write_tokens) {
    normalizer.set_gemini_explicit_cache_write(*rung.explicit_cache_write_tokens);
  }
  relay.set_native_tool_translations(rung.native_tool_translation);
  if (context.tool_search && !context.tool_search->tool_name.empty()) {
    relay.set_tool_search_tool_name(context.tool_search->tool_name);
  }
  if (rung.billing_customer_managed) relay.set_customer_provider(rung.provider);
}

// The failures after which an attempt with an automatic cache overlay gives a `Repair` outcome
// instead of failing.
bool cache_fallback_class(errors::FailureClass c) {
  return c == errors::FailureClass::invalid_request || c == errors::FailureClass::unsupported_capability ||
         c == errors::FailureClass::provider_not_found;
}

}  // namespace

errors::Failure unsupported_dialect() {
  return errors::Failure::make(errors::FailureClass::internal,
                               "gateway engine does not support the resolved provider dialect");
}

// The caller's `payload_slot` takes precedence over the rung's payload, and repair may fill it
// here, so its content can differ on return. References are borrowed until the awaitable
// completes.
boost::asio::awaitable<AttemptOutcome> run_attempt(
    const AttemptContext& context, settlement::AttemptGuard& guard, const deployment_wire::DeploymentWire& rung,
    std::optional<boost::json::value>& payload_slot, const std::vector<tool_search::ToolSearchRound>& rounds,
    std::size_t depth, bool reasoning_repair, std::shared_ptr<google_cache::execution::ControlPlane> cache_plane,
    output_guardrails::OutputInspector& inspector) {
  // Checked first, so that nothing is signed, cached or sent for a dialect the gateway does not
  // know.
  const std::optional<dialects::Dialect> dialect = dialects::Dialect::from_str(rung.dialect);
  if (!dialect) co_return failed_before_dispatch(unsupported_dialect());

  std::variant<dispatch::Headers, errors::Failure> signed_headers = co_await dispatch::dispatch_headers(context, rung);
  if (auto* failure = std::get_if<errors::Failure>(&signed_headers)) {
    co_return failed_before_dispatch(std::move(*failure));
  }
  // Signed once from the rung as it was passed in, and used again if the loop opens a second
  // request.
  const dispatch::Headers headers = std::move(std::get<dispatch::Headers>(signed_headers));

  // The cache step is told to skip when a payload is already in the slot, since that payload would
  // be sent in place of the overlay's, and likewise for a reasoning repair or a tool search.
  const bool skip_cache = reasoning_repair || payload_slot.has_value() || context.tool_search.has_value();
  google_cache::Outcome cached = co_await google_cache::execution::execute(
      context.request_deadline, *context.client, rung, context.request_id, std::move(cache_plane), skip_cache);
  std::optional<deployment_wire::DeploymentWire> overlay;
  if (!cached) {
    // A cache failure ends the attempt unless the rung's cache is automatic; then the attempt goes
    // on with the plain rung.
    if (!rung.automatic_cache) co_return failed_before_dispatch(std::move(cached.error()));
  } else {
    overlay = std::move(*cached);
  }
  const bool cache_fallback = overlay && overlay->automatic_cache;
  // Everything below reads `effective`, not `rung`. It refers to `overlay` when there is one, so
  // `overlay` must stay unchanged until the attempt ends.
  const deployment_wire::DeploymentWire& effective = overlay ? *overlay : rung;

  // Taken after signing and the cache step, so the rung's first-byte and first-token allowances
  // start here and not at the attempt's beginning.
  TimeLimits limits = time_limits(context, effective, Clock::now());

  const std::optional<std::string> scope = repair_scope(context);
  // Noted before the repair steps, which may fill the slot themselves.
  const bool slot_was_filled = payload_slot.has_value();
  replay_repair::AttemptRepair repair(scope, context.request_id, effective, payload_slot);
  // A payload stripped or given logprobs is a copy of the rung's: each is
  // charged before it is made, for as long as the attempt runs.
  jsonio::Claim copies(context.budget);
  const auto charge_copy = [&copies](const boost::json::value& of) { return copies.add(jsonio::tree_bytes(of)); };
  if (!slot_was_filled && repair.may_strip_remembered()) {
    // Charged before stripping, because the strip makes the copy; a refused charge ends the
    // attempt with nothing sent.
    if (!charge_copy(effective.upstream_payload)) co_return failed_before_dispatch(errors::Failure::over_budget());
    repair.strip_remembered();
  }
  if (reasoning_repair) repair.mark_repair_retry();
  // Read after the strip, so it is true both for a payload the caller supplied and for one
  // stripped just now.
  const bool replay_repair_mark = payload_slot.has_value();

  // Bound only once the slot is settled; bound earlier, it could still refer to the rung's payload
  // after a strip.
  const boost::json::value& payload = payload_slot ? *payload_slot : effective.upstream_payload;
  std::optional<boost::json::value> injected;
  if (may_inject_logprobs(context, effective, payload_slot.has_value())) {
    if (!charge_copy(payload)) co_return failed_before_dispatch(errors::Failure::over_budget());
    // Stays empty when the payload already has a `logprobs` member; the attempt then runs as one
    // without injection.
    injected = inject_logprobs(payload);
  }
  bool logprobs_refused = false;

  for (;;) {
    // Each opening starts with a fresh observation, so a second one does not carry over what the
    // first stream left.
    guard.observation() = guard.observation().restart();
    const Clock::time_point now = Clock::now();
    // Time spent before the request goes out (signing, the context cache)
    // may use up the request's: then nothing is sent, and the deadline is
    // the gateway's, not the provider's.
    if (now >= context.request_deadline) co_return failed_before_dispatch(relay::deadline_failure());
    // Set only past the deadline check, so the returns above leave the guard's mark untouched.
    guard.dispatched() = true;
    // The nearer deadline wins: with 30 seconds left for the request and 12 for the first byte,
    // the opening gets 12.
    const Clock::duration open_limit =
        std::min(left_until(context.request_deadline, now), left_until(limits.first_byte_deadline, now));
    std::optional<std::string_view> raw_body;
    // Fixed bytes go out only while the slot is empty; otherwise they would override the repaired
    // payload. They never meet injected logprobs, because `may_inject_logprobs` refuses a fixed
    // body.
    if (!payload_slot && effective.upstream_body) raw_body = *effective.upstream_body;
    // The bytes sent upstream, charged before they are written.
    const boost::json::value& sent_payload = injected ? *injected : payload;
    // Declared inside the loop so that each opening has its own claim for its own body.
    jsonio::Claim sent(context.budget);
    std::optional<upstream::WrittenBody> written = co_await upstream::write_body(sent_payload, raw_body, sent);
    if (!written) co_return failed_before_dispatch(errors::Failure::over_budget());
    const std::string key = injected ? injected_idempotency_key(effective) : effective.idempotency_key;
    upstream::OpenResult opened = co_await upstream::open_written(open_limit, *context.client, effective.url, headers,
                                                                  key, sent_payload, std::move(*written), *dialect);
    if (!opened) {
      errors::Failure failure = std::move(opened.error());
      // Tested before repair and cache fallback, because the gateway added the logprobs itself. An
      // invalid_request naming "logprobs" would otherwise also match `cache_fallback_class` and
      // end the attempt.
      if (injected && refuses_logprobs(failure)) {
        logprobs_refused = true;
        injected.reset();
        // The reopening gets new first-byte and first-token allowances, while the request deadline
        // is still checked at the top of the loop.
        limits = time_limits(context, effective, Clock::now());
        continue;
      }
      if (repair.repair_after(failure)) co_return Repair{std::nullopt, std::move(failure), {}};
      if (cache_fallback && cache_fallback_class(failure.failure_class)) {
        // The caller sees a provider_not_found from this path as invalid_request; the other two
        // classes pass through unchanged.
        if (failure.failure_class == errors::FailureClass::provider_not_found) {
          failure.failure_class = errors::FailureClass::invalid_request;
        }
        co_return Repair{std::nullopt, std::move(failure), {}};
      }
      // Comes last, so the repair and cache tests above have judged the failure as the provider
      // gave it.
      if (effective.billing_customer_managed) {
        failure = stream_errors::customer_credential_failure(std::move(failure), effective.provider);
      }
      co_return failed_before_dispatch(std::move(failure));
    }

    repair.mark_accepted();
    guard.opened() = true;
    // The headers must be read before the response is moved into the relay below.
    guard.rate_limit_headers() = rate_limit_headers::harvest_rate_limit_headers(opened->headers());
    std::unique_ptr<relay::UpstreamRelay> relay = relay::UpstreamRelay::new_with_reasoning_content_route(
        std::move(*opened), *dialect, dialects::CallIds::of_request(context.request_id, rounds.size()), limits.first_token_deadline,
        effective.reasoning_route());
    configure(*relay, context, effective, *dialect, guard, injected.has_value());

    // Apart from the relay, which is moved in, the inputs point at this coroutine's locals and its
    // caller's objects. They stay alive because the pull is awaited here.
    commit::PullInputs in;
    in.context = &context;
    in.guard = &guard;
    in.relay = std::move(relay);
    in.rung = &effective;
    in.rounds = &rounds;
    in.depth = depth;
    in.idle = limits.idle;
    in.refusal_may_fail_over = refusal_may_fail_over(context, depth);
    in.replay_repair = replay_repair_mark;
    // Lets the commit loop offer a failure found in the stream to the same repair object that
    // judges opening failures.
    in.repair_after = [&repair](const errors::Failure& failure) { return repair.repair_after(failure); };
    in.inspector = &inspector;
    in.logprobs_injected = injected.has_value();
    in.logprobs_refused = logprobs_refused;
    std::optional<AttemptOutcome> outcome = co_await commit::pull_attempt(std::move(in));
    if (outcome) {
      // A committed attempt's transfer holds the bytes sent until it ends:
      // their charge stays with the request that keeps the attempt.
      if (std::holds_alternative<Committed>(*outcome)) sent.keep();
      co_return std::move(*outcome);
    }

    // The provider refused the injected logprobs in its stream: reopen once
    // without them, as if this opening never happened.
    logprobs_refused = true;
    injected.reset();
    // Takes back what the first opening recorded. `dispatched` stays set, since a request did go
    // out, and the observation restarts at the top of the loop.
    guard.opened() = false;
    guard.first_token_at().reset();
    guard.rate_limit_headers().reset();
    limits = time_limits(context, effective, Clock::now());
  }
}

// The cache control plane is built once from the bridge and shared by the attempts run through
// this object.
ProviderSteps::ProviderSteps(std::shared_ptr<bridge::Bridge> bridge, output_guardrails::OutputInspector& inspector)
    : cache_plane_(google_cache::execution::bridge_control_plane(std::move(bridge))), inspector_(inspector) {}

boost::asio::awaitable<AttemptOutcome> ProviderSteps::run_attempt(
    const AttemptContext& context, settlement::AttemptGuard& guard, const deployment_wire::DeploymentWire& rung,
    std::optional<boost::json::value>& payload_slot, const std::vector<tool_search::ToolSearchRound>& rounds,
    std::size_t depth, bool reasoning_repair) {
  // The qualified name is needed: plain `run_attempt` would find this member and not the free
  // function. The awaitable is returned without being awaited here, so the arguments must live
  // until the caller has awaited it.
  return attempt::run_attempt(context, guard, rung, payload_slot, rounds, depth, reasoning_repair, cache_plane_,
                              inspector_);
}

boost::asio::awaitable<std::optional<errors::Failure>> ProviderSteps::inspect_outward(
    const AttemptContext& context, const std::vector<tool_search::ToolSearchRound>& rounds,
    const std::vector<events::Event>& events) {
  // Passes the check on to the same inspector that the attempts use.
  return inspector_.inspect_outward(context, rounds, events);
}

}  // namespace waterfall::attempt

#include "route_road/road.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "admission/permit/permit.h"
#include "bridge/bounded_call.h"
#include "capture/port.h"
#include "common/clock.h"
#include "diag/diag.h"
#include "encode/compact_json.h"
#include "jsonio/reader.h"
#include "jsonio/budget.h"
#include "metrics/metrics.h"
#include "respond/control_plane.h"
#include "respond/request_budget.h"
#include "respond/respond.h"
#include "responses_retention/retention.h"
#include "route_road/claim.h"
#include "route_road/collected.h"
#include "route_road/winner.h"
#include "tool_search/presentation.h"
#include "waterfall/attempt/run.h"
#include "waterfall/logprob_refusals.h"
#include "waterfall/output_guardrails/enforcement.h"
#include "waterfall/walk/guarded.h"

namespace route_road {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

errors::Failure alias_changed_failure() {
  return errors::Failure::make(errors::FailureClass::internal, "the alias revision changed during keyed admission");
}

errors::PublicError alias_changed_error() {
  errors::PublicError e = errors::PublicError::make(
      409, "idempotency_replay_unavailable",
      "The alias revision changed while the keyed request was admitted. Retry the request.", "api_error");
  e.param = "Idempotency-Key";
  return e;
}

json::value optional_text(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// The claim and admit arguments begin alike: the key, the body as one JSON
// string, then the route's surface and, on a replayable route, the
// idempotency headers (the members after the body).
json::value argument_tail(const Surface& surface, const RequestIds& ids) {
  json::value v = json::object();
  json::object& o = v.get_object();
  if (surface.name) o["surface"] = *surface.name;
  if (surface.replayable) {
    o["idempotency_key"] = optional_text(ids.idempotency_key);
    o["client_request_id"] = optional_text(ids.client_request_id);
  }
  return v;
}

std::string admit_argument(const Surface& surface, const Request& request, const std::string& key,
                           const std::string& body, const RequestIds& ids, const std::optional<replay::ReplayKey>& leased) {
  json::value v = argument_tail(surface, ids);
  json::object& o = v.get_object();
  if (surface.anthropic_beta) o["anthropic_beta"] = optional_text(respond::latin1_header_list(request.headers, "anthropic-beta"));
  o["client_ip"] = optional_text(respond::client_ip(request));
  o["capture_session_id"] = optional_text(capture::session_id(request.headers.all("x-session-id")));
  if (leased) o["claimed_guardrail_revision"] = optional_text(leased->guardrail_revision);
  respond::with_app_identity(v, request.headers);
  return respond::body_argument(key, body, v);
}

// Moves the rungs' payloads into the context's route, which alone reads
// them from here on: one tree per rung, not two.
waterfall::AttemptContext attempt_context(Admitted& a, const Surface& surface, const std::string& key,
                                          std::size_t body_bytes, jsonio::Budget& budget) {
  admission::Admission& adm = a.admission;
  waterfall::AttemptContext c;
  c.throttle_redial = adm.throttle_redial;
  c.backoff = adm.backoff;
  c.limits.physical_route_cap = adm.physical_route_cap;
  c.limits.maximum_total_attempts = adm.maximum_total_attempts;
  c.limits.maximum_same_deployment_attempts = adm.maximum_same_deployment_attempts;
  c.refusal_failover = adm.refusal_failover;
  c.maximum_output_tokens = adm.maximum_output_tokens;
  if (surface.remembers) {
    c.remember_argument =
        responses_retention::remember_argument(adm.request_id, responses_retention::ResponsesRetention{}, std::nullopt);
  }
  c.request_deadline = a.deadline;
  c.first_byte_timeout = a.state.time_to_first_byte;
  c.first_token_timeout = a.state.time_to_first_token;
  c.pre_first_byte_deadline = server::pre_first_byte_deadline(a.state, a.deadline);
  c.web_search = adm.web_search ? &*adm.web_search : nullptr;
  const bool guardrail_off = adm.output_guardrail == admission::OutputGuardrailMode::off;
  if (!guardrail_off) c.output_shape = surface.responses_shape;
  c.client = a.state.upstream.get();
  c.bridge = a.state.bridge.get();
  c.request_id = adm.request_id;
  c.raw_key = key;
  c.route.reserve(adm.route.size());
  for (waterfall::wire::DeploymentWire& rung : adm.route) {
    boost::json::value payload = std::move(rung.upstream_payload);
    c.route.push_back(rung);
    c.route.back().upstream_payload = std::move(payload);
  }
  c.budget = &budget;
  c.replay_scope = adm.caller_scope.value_or(std::string());
  c.time_to_first_byte_seconds_per_million_input_tokens = a.state.time_to_first_byte_per_million;
  c.input_token_estimate = input_token_estimate(body_bytes);
  c.tool_search = adm.tool_search;
  c.pass_chat_logprobs = surface.chat_probabilities;
  c.logprob_injection = guardrail_off && !adm.guardrail_output_plan &&
                        capture::wants_logprobs(a.state.capture.get(), adm.request_id,
                                                [&] { return waterfall::route_may_inject_logprobs(adm.route); });
  return c;
}

// Moves the winner's tool-search rounds into the admission and discloses
// calls dropped after output began.
void take_tool_search(admission::Admission& admission, waterfall::Won& outcome) {
  if (auto* committed = std::get_if<std::unique_ptr<waterfall::CommittedAttempt>>(&outcome)) {
    admission.tool_search_rounds = std::move((*committed)->rounds);
    disclose_withheld(admission, **committed);
  } else if (auto* settled = std::get_if<waterfall::SettledAttempt>(&outcome)) {
    admission.tool_search_rounds = std::move(settled->rounds);
  }
}

}  // namespace

double input_token_estimate(std::size_t body_bytes) { return static_cast<double>(body_bytes) * 0.25; }

Clock::duration collect_time(const admission::Admission& admission, std::size_t depth) {
  if (depth >= admission.route.size()) return std::chrono::seconds(60);
  double seconds = admission.route[depth].timeout_seconds;
  // Not a number, or below a millisecond, still gives the relay a moment;
  // an allowance too long for a duration is cut to one day, which the
  // request deadline bounds anyway.
  if (std::isnan(seconds) || seconds < 0.001) seconds = 0.001;
  const double cap = static_cast<double>(kMaxCollectTime.count());
  if (seconds > cap) seconds = cap;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

Response stream_head(const admission::HeaderPairs& served, std::shared_ptr<server::http::BodyReceiver> body) {
  Response r = respond::sse_body_response(served, std::string());
  r.stream = std::move(body);
  return r;
}

errors::PublicError escalated_error() {
  return errors::PublicError::make(
      500, "internal_error",
      "The gateway cannot serve this request natively. Ask the gateway operator to inspect the server logs.",
      "api_error");
}

namespace {

errors::PublicError escalate(std::string_view method, std::string_view reason) {
  metrics::METRICS.count_escalation(reason);
  // The reason is the host's text: the line names its class only.
  diag::admission_escalated(method, metrics::kEscalationNames[metrics::classify_escalation(reason)]);
  return escalated_error();
}

}  // namespace

std::optional<errors::PublicError> escalation(std::string_view method, const json::value& reply) {
  const json::object* o = reply.if_object();
  const json::value* member = o != nullptr ? o->if_contains("escalate") : nullptr;
  if (member == nullptr) return std::nullopt;
  return escalate(method, member->is_string() ? std::string_view(member->get_string()) : std::string_view());
}

ReplyHead read_reply_head(std::string_view method, std::string_view reply) {
  // The last "escalate" wins, as in a parsed value; it counts only once the
  // whole text has been found to be JSON.
  std::optional<std::string> reason;
  try {
    jsonio::Reader r(reply);
    if (r.peek() == jsonio::Kind::Object) {
      r.begin_object();
      std::string key;
      while (r.next_key(key)) {
        if (key != "escalate") {
          r.skip();
        } else if (r.peek() == jsonio::Kind::String) {
          reason = r.read_string();
        } else {
          reason.emplace();
          r.skip();
        }
      }
    } else {
      r.skip();
    }
    r.expect_end();
  } catch (jsonio::ReadFailure& failure) {
    diag::wire_contract_failed("admission", failure.error);
    return {};
  }
  ReplyHead head{true, std::nullopt};
  if (reason) head.escalated = escalate(method, *reason);
  return head;
}

Response refuse(Admitted& admitted, const errors::PublicError& error) {
  if (admitted.lease) admitted.lease->abandon();
  return admitted.surface->render(error);
}

asio::awaitable<Response> captured(const Admitted& admitted, Response answer) {
  co_return co_await capture::tee(admitted.collector, admitted.capture_request_id, std::move(answer));
}

asio::awaitable<common::Expected<Caller, Response>> read_caller(const server::AppState& state, Request& request,
                                                                const Surface& surface, Clock::time_point deadline) {
  auto body = co_await respond::read_body(request);
  if (!body) co_return common::unexpected(surface.render(body.error()));
  auto key = surface.key(request.headers);
  if (!key) co_return common::unexpected(surface.render(key.error()));
  auto authenticated =
      co_await bridge::call_by_deadline(*state.bridge, "authenticate", respond::key_argument(*key), deadline);
  if (!authenticated) co_return common::unexpected(surface.render(authenticated.error()));
  // Only a caller the control plane accepted learns how its body is judged.
  if (!jsonio::valid_utf8(*body)) co_return common::unexpected(surface.render(errors::PublicError::invalid_json()));
  co_return Caller{std::move(*key), std::move(*body)};
}

asio::awaitable<Arrival> travel(server::AppState state, Request& request, const Surface& surface) {
  state.served_count->fetch_add(1, std::memory_order_relaxed);
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + state.request_timeout;

  auto caller = co_await read_caller(state, request, surface, deadline);
  if (!caller) co_return std::move(caller).error();
  const std::string& key = caller->key;
  const std::string& body = caller->body;

  RequestIds ids;
  if (surface.replayable) {
    ids.idempotency_key = respond::latin1_header(request.headers, "idempotency-key");
    ids.client_request_id = respond::latin1_header(request.headers, "x-client-request-id");
  }

  // Every copy made from the body or for it is charged, before it is
  // made, beside the body; the charges go with the body when the handler
  // is done (the admission's for as long as the request lives).
  respond::RequestBudget budget(request.body);
  std::optional<replay::OwnerLease> lease;
  std::optional<replay::ReplayKey> leased;
  if (ids.idempotency_key) {
    jsonio::Claim argument_claim(&budget);
    if (!argument_claim.cover(respond::body_argument_bytes(key, body, request.headers))) co_return surface.render(respond::over_budget_error());
    std::string argument = respond::body_argument(key, body, argument_tail(surface, ids));
    ClaimResult claim = co_await claim_replay(state, deadline, std::move(argument));
    if (auto* answer = std::get_if<Response>(&claim)) co_return std::move(*answer);
    if (auto* failure = std::get_if<errors::PublicError>(&claim)) co_return surface.render(*failure);
    auto& owned = std::get<ClaimedLease>(claim);
    lease.emplace(std::move(owned.lease));
    leased = std::move(owned.key);
  }
  auto abandon_lease = [&lease] {
    if (lease) lease->abandon();
  };

  std::optional<std::string> reply_text;
  {
    jsonio::Claim argument_claim(&budget);
    if (!argument_claim.cover(respond::body_argument_bytes(key, body, request.headers))) co_return surface.render(respond::over_budget_error());
    auto replied = co_await respond::admit_by_control_plane(
        state, "admit", admit_argument(surface, request, key, body, ids, leased), deadline);
    if (!replied) {
      abandon_lease();
      co_return surface.render(replied.error());
    }
    reply_text = std::move(*replied);
  }
  jsonio::Claim admission_claim(&budget);
  if (!admission_claim.cover(jsonio::string_bytes(reply_text->capacity()))) {
    abandon_lease();
    co_return surface.render(respond::over_budget_error());
  }
  // Whether the reply is JSON and asks to escalate is read without a tree;
  // the admission is read from the text.
  const ReplyHead head = read_reply_head("admit", *reply_text);
  // A held lease is released with the handler, which abandons it.
  if (!head.well_formed) co_return surface.render(errors::PublicError::internal_error());
  if (head.escalated) {
    abandon_lease();
    co_return surface.render(*head.escalated);
  }
  auto read = admission::read_admission_text(*reply_text, &admission_claim);
  // What only the parsed value accepts (a key given twice) still reads; the
  // tree is kept for a reply that drifted from the contract.
  std::optional<boost::json::value> tree;
  bool over_budget = !read && read.error().over_budget;
  jsonio::Claim tree_claim(&budget);
  auto parse_tree = [&] {
    auto parsed = jsonio::parse(*reply_text, jsonio::ParseOptions{.claim = &tree_claim});
    if (parsed) tree = std::move(*parsed);
    else over_budget = true;
  };
  if (!read && !over_budget) {
    parse_tree();
    if (tree) read = admission::read_admission(*tree);
  }
  if (!over_budget && (!read || (surface.chat_probabilities && !read->preserves_chat_probabilities()))) {
    if (read) diag::wire_contract_failed("admission", "the route does not preserve chat probabilities");
    else diag::wire_contract_failed("admission", read.error());
    if (!tree) parse_tree();
    if (tree) {
      abandon_lease();
      co_return co_await surface.wire_drift(started, state, *tree);
    }
  }
  if (over_budget) {
    abandon_lease();
    co_return surface.render(respond::over_budget_error());
  }
  admission_claim.keep();
  tree_claim.keep();

  Admitted a;
  a.state = state;
  a.surface = &surface;
  a.started = started;
  a.deadline = deadline;
  a.settling = request.settling;
  a.client_request_id = std::move(ids.client_request_id);
  if (lease) a.lease.emplace(std::move(*lease));
  a.admission = std::move(*read);
  a.guard.emplace(admission::new_guard(state.bridge, state.active_tasks, a.admission.request_id, started));
  settlement::AttemptGuard& guard = *a.guard;
  guard.tell_settling(a.settling);
  guard.web_search_requests() = a.admission.web_search ? a.admission.web_search->requests : 0;

  if (a.lease && leased->alias_revision_id != a.admission.alias_revision_id) {
    a.lease->abandon();
    co_await guard.abandon(alias_changed_failure());
    co_return surface.render(alias_changed_error());
  }

  auto permit = co_await admission::acquire_permit(deadline, state, guard);
  if (!permit) {
    if (a.lease) a.lease->abandon();
    co_return std::move(permit).error();
  }
  a.permit.emplace(std::move(*permit));

  {
    const waterfall::AttemptContext context = attempt_context(a, surface, key, body.size(), budget);
    waterfall::output_guardrails::GuardrailEnforcement enforcement(deadline);
    waterfall::output_guardrails::EnforcedInspector inspector(enforcement);
    waterfall::attempt::ProviderSteps steps(state.bridge, inspector);
    a.outcome = co_await waterfall::acquire_guarded_attempt(context, guard, steps,
                                                            a.admission.guardrail_input_pending);
  }
  take_tool_search(a.admission, a.outcome);

  a.outcome = co_await checkpoint_winner(std::move(a.outcome), deadline, a.admission, guard, state.capture);
  observe_winner(state.capture, a.admission, guard.observation().capture_view(), a.outcome,
                 surface.messages_protocol);
  a.created = common::unix_seconds_now();
  a.collector = state.capture;
  a.capture_request_id = a.admission.request_id;
  co_return std::move(a);
}

}  // namespace route_road

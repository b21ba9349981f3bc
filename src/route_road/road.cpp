#include "route_road/road.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "bridge/bounded_call.h"
#include "capture/port.h"
#include "common/clock.h"
#include "diag/diag.h"
#include "jsonio/budget.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "metrics/metrics.h"
#include "respond/control_plane.h"
#include "respond/permit.h"
#include "respond/request_budget.h"
#include "respond/respond.h"
#include "responses_retention/retention.h"
#include "route_road/admit.h"
#include "route_road/collected.h"
#include "route_road/winner.h"
#include "runtime/blocking.h"
#include "server/http/limits.h"
#include "tool_presentation/tool_search.h"
#include "waterfall/attempt/run.h"
#include "waterfall/logprob_refusals.h"
#include "waterfall/output_guardrails/enforcement.h"
#include "waterfall/walk/guarded.h"

namespace route_road {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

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
  c.stop_release = a.state.stop_release;
  c.request_id = adm.request_id;
  c.raw_key = key;
  c.route.reserve(adm.route.size());
  for (deployment_wire::DeploymentWire& rung : adm.route) {
    boost::json::value payload = std::move(rung.upstream_payload);
    std::optional<std::string> body = std::move(rung.upstream_body);
    c.route.push_back(rung);
    c.route.back().upstream_payload = std::move(payload);
    c.route.back().upstream_body = std::move(body);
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
  replay::give_up(admitted.lease);
  return admitted.surface->render(error);
}

asio::awaitable<Response> captured(Admitted& admitted, Response answer) {
  Response teed = co_await capture::tee(admitted.collector, admitted.capture_request_id, std::move(answer));
  admitted.held_back.reached_tee();
  co_return teed;
}

void hold_back(Admitted& admitted, const Response& answer) { admitted.held_back.hold(answer); }

namespace {

// What reading a JSON text builds, counted from the text without building
// it: the finished tree, and the reader's room while it builds (the value
// stack, a slot per value and per key at most, doubled as the library grows
// it, and the buffer an escaped string passes through) at its largest.
struct TreeCounts {
  std::uint64_t tree = 0;
  std::uint64_t room = 0;
};

TreeCounts count_tree(std::string_view text) {
  // A string no longer than this lives inside its value.
  static const std::size_t inline_chars = json::string().capacity();
  std::uint64_t separators = 0;
  std::uint64_t containers = 0;
  std::uint64_t members = 0;
  std::uint64_t strings = 0;
  // Containers closed as soon as opened: no table, no first value.
  std::uint64_t empty = 0;
  std::size_t longest = 0;
  char previous = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"': {
        const std::size_t start = ++i;
        while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        // Escapes make the string shorter than its text: never longer.
        const std::size_t length = std::min(i, text.size()) - start;
        longest = std::max(longest, length);
        strings += length > inline_chars ? jsonio::kStringHeaderBytes + jsonio::string_bytes(length)
                                         : jsonio::allocation_bytes(length + 1);
        break;
      }
      case '{':
      case '[':
        ++containers;
        break;
      case ',':
        ++separators;
        break;
      case ':':
        ++members;
        break;
      case ']':
      case '}':
        if (previous == (c == ']' ? '[' : '{')) ++empty;
        break;
      default:
        break;
    }
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') previous = c;
  }
  // Each container that holds anything holds one value more than its
  // separators.
  const std::uint64_t values = 1 + separators + containers - empty;
  return TreeCounts{
      .tree = values * jsonio::kValueBytes + (containers - empty) * jsonio::kContainerBytes +
              members * jsonio::kMemberBytes + strings,
      .room = 2 * sizeof(json::value) * (values + members) + jsonio::string_bytes(longest),
  };
}

}  // namespace

std::uint64_t tree_estimate(std::string_view text) { return count_tree(text).tree; }

std::uint64_t body_reservation(std::string_view body) {
  const TreeCounts counts = count_tree(body);
  // The reader asks its budget a step ahead: an eighth more, at least 64 KiB.
  const std::uint64_t building = counts.tree + counts.room;
  return jsonio::string_bytes(body.size()) + building + std::max<std::uint64_t>(building / 8, 64 * 1024);
}

bool reserve_for_body(Request& request, std::uint64_t bytes) {
  if (request.body == nullptr) return true;
  const std::shared_ptr<server::http::RequestAccount> account = request.body->account();
  return account == nullptr || account->reserve(bytes);
}

namespace {

// What is learnt of a body before the control plane is asked anything:
// what to set aside for it, whether it is refused (UTF-8, a lone surrogate,
// an integer 64 bits cannot carry in a body that is read) and the form it
// goes in.
struct BodyVerdict {
  std::uint64_t reserved = 0;
  std::optional<errors::PublicError> refused;
  respond::BodyForm form;
};

BodyVerdict judge_body(std::string_view body, const server::http::Headers& headers, BodyUse use,
                       Reservation reservation) {
  BodyVerdict v;
  v.reserved = reservation != nullptr ? reservation(body, headers) : body_reservation(body);
  v.refused = respond::text_body_refusal(body);
  if (!v.refused && use == BodyUse::read) {
    if (auto wide = jsonio::find_wide_integer(body)) v.refused = errors::PublicError::wide_integer(*wide);
  }
  if (!v.refused) v.form = respond::body_form(body);
  return v;
}

}  // namespace

asio::awaitable<std::optional<std::string>> write_over_body(std::size_t body_bytes, std::function<std::string()> write) {
  std::optional<std::string> written;
  co_await runtime::run_over(body_bytes, [&] { written = write(); });
  co_return written;
}

asio::awaitable<common::Expected<Caller, Response>> read_caller(const server::AppState& state, Request& request,
                                                                const Surface& surface, Clock::time_point deadline,
                                                                BodyUse use, Reservation reservation) {
  auto body = co_await respond::read_body(request);
  if (!body) co_return common::unexpected(surface.render(body.error()));
  // Every pass over the body's text is one job, off the loop for a large
  // body; only a caller the control plane accepted learns its verdict.
  std::optional<BodyVerdict> verdict;
  co_await runtime::run_over(body->size(), [&] { verdict = judge_body(*body, request.headers, use, reservation); });
  if (!verdict) co_return common::unexpected(surface.render(respond::over_budget_error()));
  // What the route will derive from the body is set aside before anything
  // is asked of the control plane: a request that cannot fit is refused
  // now, and one let in does not fail part-way for its copies.
  if (!reserve_for_body(request, verdict->reserved)) {
    co_return common::unexpected(surface.render(respond::over_budget_error()));
  }
  auto key = surface.key(request.headers);
  if (!key) co_return common::unexpected(surface.render(key.error()));
  auto authenticated =
      co_await bridge::call_by_deadline(*state.bridge, "authenticate", respond::key_argument(*key), deadline);
  if (!authenticated) co_return common::unexpected(surface.render(authenticated.error()));
  if (verdict->refused) co_return common::unexpected(surface.render(*verdict->refused));
  co_return Caller{std::move(*key), std::move(*body), verdict->form};
}

namespace {

std::optional<std::string_view> preserves_probabilities(const admission::Admission& admission) {
  if (admission.preserves_chat_probabilities()) return std::nullopt;
  return "the route does not preserve chat probabilities";
}

}  // namespace

asio::awaitable<Arrival> travel(server::AppState state, Request& request, const Surface& surface) {
  const AdmitSpec<admission::Admission> spec{&surface, admission::read_admission_text, admission::read_admission,
                                             surface.chat_probabilities ? preserves_probabilities : nullptr};
  Admittance<admission::Admission> admitted = co_await admit(state, request, spec);
  if (auto* answer = std::get_if<Response>(&admitted)) co_return std::move(*answer);
  Entry<admission::Admission>& e = std::get<Entry<admission::Admission>>(admitted);

  Admitted a;
  a.state = state;
  a.budget = std::move(e.budget);
  a.surface = &surface;
  a.started = e.started;
  a.deadline = e.deadline;
  a.settling = request.settling;
  a.client_request_id = std::move(e.client_request_id);
  if (e.lease) a.lease.emplace(std::move(*e.lease));
  a.admission = std::move(e.document);
  a.guard.emplace(std::move(*e.guard));
  a.permit = std::move(e.permit);
  a.collector = state.capture;
  a.capture_request_id = a.admission.request_id;
  // Every answer from here is teed: a request dropped before its answer
  // reaches the tee (while its attempts run, a whole answer among them, or
  // while the answer is built or waits for its account) finishes the record
  // then, as a stream's departure does.
  a.held_back.arm(a.collector, a.capture_request_id);
  settlement::AttemptGuard& guard = *a.guard;
  guard.web_search_requests() = a.admission.web_search ? a.admission.web_search->requests : 0;
  const Clock::time_point deadline = a.deadline;

  {
    // A request dropped before its first attempt was bound (its client left,
    // or a stop came, while `start_attempt` ran or waited for a bridge
    // thread, or while its input was judged) was never served: its record
    // is dropped, as a refused permit's is, not finished as an answer its
    // client left. An attempt started by the reply that came too late is
    // settled unrun, never served either.
    struct DroppedBeforeAttempt {
      Admitted& a;
      bool waiting = true;
      ~DroppedBeforeAttempt() {
        if (waiting && !a.guard->bound_any()) a.held_back.unserved();
      }
    } dropped{a};
    const waterfall::AttemptContext context = attempt_context(a, surface, e.key, e.body_bytes, *a.budget);
    waterfall::output_guardrails::GuardrailEnforcement enforcement(deadline);
    waterfall::output_guardrails::EnforcedInspector inspector(enforcement);
    waterfall::attempt::ProviderSteps steps(state.bridge, inspector);
    a.outcome = co_await waterfall::acquire_guarded_attempt(context, guard, steps,
                                                            a.admission.guardrail_input_pending);
    dropped.waiting = false;
  }
  // A request refused before its first attempt, whatever refused it (an
  // attempt limit outside what the gateway serves, a stop, a start the
  // control plane refused), was never served: no answer finishes the record
  // its host began, which is dropped now as a refused permit's is.
  if (std::holds_alternative<errors::PublicError>(a.outcome) && !guard.bound_any()) a.held_back.unserved();
  // The rungs' payloads, the bulk of the document, went with the context;
  // the work the body was measured for is done. What the winner keeps (the
  // bytes its open transfer sent) stays charged.
  a.budget->refund(e.document_charge);
  a.budget->end_reservation();
  take_tool_search(a.admission, a.outcome);

  a.outcome = co_await checkpoint_winner(std::move(a.outcome), deadline, a.admission, guard, state.capture);
  observe_winner(state.capture, a.admission, guard.observation().capture_view(), a.outcome,
                 surface.messages_protocol);
  a.created = common::unix_seconds_now();
  co_return std::move(a);
}

}  // namespace route_road

/*
 * Reads the admission document through one table of fields, then answers questions about it from
 * the fields and the rung asked for. Both entry points, parsed value and raw text, go through that
 * same table, so a field added there is read by both. The per-rung questions look the rung up by
 * index and have a defined answer when the index lies past the route. The response headers are
 * built from the same lookup.
 */
#include "admission/admission.h"

#include "jsonio/record.h"
#include "jsonio/value_reader.h"
#include "throttle_backoff/throttle_redial_reader.h"

namespace admission {

namespace {

// Built once, on the first call, and shared by later ones. The order of the entries is also the
// order of values when the document is an array, so moving or inserting an entry changes what such
// a document means.
const jsonio::Record<Admission>& record() {
  static const jsonio::Record<Admission> kRecord(
      "Admission",
      {
          jsonio::required("request_id", &Admission::request_id),
          jsonio::required("alias", &Admission::alias),
          jsonio::required("alias_revision_id", &Admission::alias_revision_id),
          jsonio::required("stream", &Admission::stream),
          jsonio::required("include_usage", &Admission::include_usage),
          jsonio::required("exact_model_id", &Admission::exact_model_id),
          jsonio::required("route_reason", &Admission::route_reason),
          jsonio::required("route", &Admission::route),
          jsonio::optional("ignored_parameters", &Admission::ignored_parameters),
          jsonio::required("maximum_total_attempts", &Admission::maximum_total_attempts),
          jsonio::required("maximum_same_deployment_attempts",
                           &Admission::maximum_same_deployment_attempts),
          jsonio::optional("physical_route_cap", &Admission::physical_route_cap),
          jsonio::optional("backoff", &Admission::backoff),
          jsonio::optional("refusal_failover", &Admission::refusal_failover),
          jsonio::custom<Admission>("throttle_redial", false,
                                    [](jsonio::Reader& r, Admission& a) {
                                      throttle_backoff::read_optional_throttle_redial(
                                          r, a.throttle_redial);
                                    }),
          jsonio::optional("envelope", &Admission::envelope),
          jsonio::optional("output_guardrail", &Admission::output_guardrail),
          jsonio::optional("guardrail_input_pending", &Admission::guardrail_input_pending),
          jsonio::optional("guardrail_output_plan", &Admission::guardrail_output_plan),
          jsonio::optional("input_token_estimate", &Admission::input_token_estimate),
          jsonio::optional("maximum_output_tokens", &Admission::maximum_output_tokens),
          jsonio::optional("caller_scope", &Admission::caller_scope),
          jsonio::optional("web_search", &Admission::web_search),
          jsonio::optional("tool_search", &Admission::tool_search),
      });
  return kRecord;
}

// Returns null past the end, so callers need no range check of their own. The pointer refers into
// `a.route` and lasts only as long as that vector is left unchanged.
const deployment_wire::DeploymentWire* rung_at(const Admission& a, std::size_t i) {
  return i < a.route.size() ? &a.route[i] : nullptr;
}

}  // namespace

// The match is exact and case-sensitive, so "Off" is refused. The failing branch assigns nothing
// to `out`.
void read_into(jsonio::Reader& r, OutputGuardrailMode& out) {
  const std::string mode = r.read_string();
  if (mode == "off") {
    out = OutputGuardrailMode::off;
  } else if (mode == "buffer") {
    out = OutputGuardrailMode::buffer;
  } else if (mode == "stream") {
    out = OutputGuardrailMode::stream;
  } else {
    r.fail("unknown variant, expected one of `off`, `buffer`, `stream`");
  }
}

namespace {

void read_record(jsonio::Reader& r, Admission& out) { record().read(r, out, jsonio::Source::value); }

}  // namespace

jsonio::Result<Admission> read_admission(const boost::json::value& document) {
  return jsonio::read_value<Admission>(document, read_record);
}

jsonio::Result<Admission> read_admission_text(std::string_view text, jsonio::Claim* claim) {
  return jsonio::read_text<Admission>(text, read_record, jsonio::ParseOptions{.claim = claim});
}

// Needs both the stream mode and a client that asked to stream. Search of either kind rules it
// out, and so do recorded tool search rounds, so the answer can change once the handler has moved
// those in. Past the route only these admission-wide conditions count.
bool Admission::stream_incremental(std::size_t rung) const {
  if (output_guardrail != OutputGuardrailMode::stream || !stream) return false;
  if (web_search || tool_search || !tool_search_rounds.empty()) return false;
  const deployment_wire::DeploymentWire* r = rung_at(*this, rung);
  return r == nullptr || !r->reasoning_output_exposed;
}

// Exposure depends on the rung alone, while display also needs the guardrail mode off, no output
// plan and a rung that does not hide reasoning. With mode `buffer` and an exposing rung the result
// is exposed but not displayed.
ReasoningSwitches Admission::reasoning_switches_at(std::size_t rung) const {
  const deployment_wire::DeploymentWire* r = rung_at(*this, rung);
  if (r == nullptr) return {};
  return {r->reasoning_output_exposed,
          output_guardrail == OutputGuardrailMode::off && !guardrail_output_plan && !r->reasoning_output_hidden};
}

encode_responses::envelope::ResponsesEnvelope Admission::responses_envelope_at(std::size_t rung) const {
  // Works on a copy, so the admission's own envelope stays as read and each rung can be asked in
  // turn.
  encode_responses::envelope::ResponsesEnvelope out =
      envelope ? *envelope : encode_responses::envelope::ResponsesEnvelope::default_envelope();
  const ReasoningSwitches switches = reasoning_switches_at(rung);
  // These three values replace whatever the envelope carried. Suppression is kept the exact
  // opposite of display, so past the route, where both switches are off, summaries are suppressed.
  out.reasoning_output_exposed = switches.exposed;
  out.reasoning_displayed = switches.displayed;
  out.reasoning_summaries_suppressed = !out.reasoning_displayed;
  return out;
}

// Each rung that asks for log probabilities must qualify, not just the first. If rung 0 is
// `openai_compatible` without stop sequences but rung 1 asks for them in another dialect, the
// answer is false. An empty route, or one where no rung asks, gives true.
bool Admission::preserves_chat_probabilities() const {
  for (const deployment_wire::DeploymentWire& rung : route) {
    const boost::json::object* payload = rung.upstream_payload.if_object();
    if (payload == nullptr) continue;
    const boost::json::value* logprobs = payload->if_contains("logprobs");
    // Only a literal true counts as asking; null, a number or false skips the rung before the
    // guardrail and dialect checks.
    if (logprobs == nullptr || !logprobs->is_bool() || !logprobs->get_bool()) continue;
    if (output_guardrail != OutputGuardrailMode::off) return false;
    if (rung.dialect != "openai_compatible" || !rung.stop_sequences.empty()) return false;
  }
  return true;
}

HeaderPairs served_headers(const Admission& admission,
                           const std::optional<std::string>& client_request_id,
                           const ServedAttempt& served) {
  const deployment_wire::DeploymentWire* r = rung_at(admission, served.route_depth);
  HeaderPairs out;
  // Twelve is the number of headers when every conditional one is present, so the vector does not
  // have to grow.
  out.reserve(12);
  out.emplace_back("x-request-id", admission.request_id);
  out.emplace_back("x-gateway-alias", admission.alias);
  out.emplace_back("x-gateway-alias-revision", admission.alias_revision_id);
  if (client_request_id) out.emplace_back("x-client-request-id", *client_request_id);
  // The rung's own model id wins, and the admission's id stands in when the rung is missing or its
  // id is empty.
  out.emplace_back("x-gateway-canonical-model", r != nullptr && !r->exact_model_id.empty()
                                                    ? r->exact_model_id
                                                    : admission.exact_model_id);
  // Provider and deployment are sent even when the depth lies past the route, then with empty
  // values. The headers further down that depend on a condition are left out instead.
  out.emplace_back("x-gateway-provider", r != nullptr ? r->provider : std::string());
  out.emplace_back("x-gateway-deployment", r != nullptr ? r->deployment_id : std::string());
  out.emplace_back("x-gateway-route-depth", std::to_string(served.route_depth));
  out.emplace_back("x-gateway-route-reason", admission.route_reason);
  if (r != nullptr && r->zdr_constrained) out.emplace_back("x-gateway-zdr-constrained", "true");
  if (served.replay_repaired) {
    out.emplace_back("x-gateway-replay-repair", "encrypted_reasoning_stripped");
  }
  if (served.empty_completion) out.emplace_back("x-gateway-warning", "empty_completion");
  return out;
}

}  // namespace admission

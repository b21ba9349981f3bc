#pragma once
// The admission document the control plane answers `admit` with, read into
// one record, and the questions the request handlers ask of it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "deployment_wire/deployment_wire.h"
#include "encode_responses/envelope/envelope.h"
#include "guardrails/plan/plan.h"
#include "jsonio/reader.h"
#include "request_policy/backoff.h"
#include "throttle_backoff/throttle_redial.h"
#include "tool_search/records.h"
#include "web_search/admission.h"

namespace admission {

enum class OutputGuardrailMode : std::uint8_t { off, buffer, stream };

// How a rung's reasoning reaches the client: `exposed` passes provider
// reasoning content through as it came; `displayed` shows reasoning text,
// which only an unguarded answer may do.
struct ReasoningSwitches {
  bool exposed = false;
  bool displayed = false;
};

// Exactly "off", "buffer" or "stream".
void read_into(jsonio::Reader& r, OutputGuardrailMode& out);

struct Admission {
  std::string request_id;
  std::string alias;
  std::string alias_revision_id;
  bool stream = false;
  bool include_usage = false;
  std::string exact_model_id;
  std::string route_reason;
  std::vector<deployment_wire::DeploymentWire> route;
  std::vector<std::string> ignored_parameters;
  std::uint32_t maximum_total_attempts = 0;
  std::uint32_t maximum_same_deployment_attempts = 0;
  std::optional<std::uint32_t> physical_route_cap;
  std::optional<request_policy::Backoff> backoff;
  bool refusal_failover = false;
  std::optional<throttle_backoff::ThrottleRedial> throttle_redial;
  std::optional<encode_responses::envelope::ResponsesEnvelope> envelope;
  OutputGuardrailMode output_guardrail = OutputGuardrailMode::off;
  bool guardrail_input_pending = false;
  std::optional<guardrails::plan::OutputPlan> guardrail_output_plan;
  std::optional<std::uint64_t> input_token_estimate;
  std::optional<std::uint64_t> maximum_output_tokens;
  std::optional<std::string> caller_scope;
  std::optional<web_search::WebSearchAdmission> web_search;
  std::optional<tool_search::ToolSearchAdmission> tool_search;
  // Never read: the rounds of the attempt that served the client, moved in
  // by the handler after the attempt ladder returned.
  std::vector<tool_search::ToolSearchRound> tool_search_rounds;

  // Output may be checked segment by segment while it streams from rung
  // `rung` (an index past the route is allowed).
  bool stream_incremental(std::size_t rung) const;
  // The reasoning switches of rung `rung`; both off past the route.
  ReasoningSwitches reasoning_switches_at(std::size_t rung) const;
  // A copy of the envelope (or the default one) with the reasoning switches
  // of rung `rung`.
  encode_responses::envelope::ResponsesEnvelope responses_envelope_at(std::size_t rung) const;
  // Log probabilities asked of a provider can reach a chat client unchanged.
  bool preserves_chat_probabilities() const;

  bool operator==(const Admission&) const = default;
};

// The 24 keys by name (unknown keys skipped), or the values in declared
// order as an array. The handlers drop the error text unseen.
jsonio::Result<Admission> read_admission(const boost::json::value& document);
// The same record read straight from the document's text, with no tree in
// between. Stricter than reading the parsed value: a key given twice is
// refused here, where the parsed value keeps the later one. A caller that
// must accept what the value reading accepts falls back to it on an error.
// The values it builds (the rungs' payloads) are charged to `claim`, if
// given; a refused charge is an over-budget fault.
jsonio::Result<Admission> read_admission_text(std::string_view text, jsonio::Claim* claim = nullptr);

// The facts about the attempt that served the client.
struct ServedAttempt {
  std::size_t route_depth = 0;
  bool replay_repaired = false;
  bool empty_completion = false;
};

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The headers that tell the client how its request was served, in the
// order they go on the response head. Values are copied unchanged.
HeaderPairs served_headers(const Admission& admission,
                           const std::optional<std::string>& client_request_id,
                           const ServedAttempt& served);

}  // namespace admission

/*
 * Maps a refused reply to one failure through a ladder of checks in which the first match returns,
 * so their order is part of the behaviour. The status alone gives the starting failure; where a
 * body was read, its code, message and shape can replace it with a more exact one. Statuses 403,
 * 404 and 429 end inside their own branches, and the others run on to the plain "request rejected"
 * at the bottom. The rate-limit facts of the headers are gathered first and put on whichever
 * failure is returned.
 */
#include "upstream/non_success_class.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dialects/masking.h"
#include "error_envelope/envelope.h"
#include "jsonio/reader.h"
#include "param_attribution/attribution.h"
#include "rate_limit_headers/harvest.h"
#include "rejection_shapes/code_predicates.h"
#include "rejection_shapes/shapes.h"
#include "stream_errors/classify.h"
#include "text/ascii.h"
#include "upstream/retry_after.h"
#include "upstream/transport_failure.h"

namespace upstream {

using dialects::Dialect;
using errors::Failure;
using errors::FailureClass;

namespace {

// `make` gets one of these fixed texts as the message; what the provider wrote goes into
// `provider_detail` instead.
constexpr std::string_view kAuthenticationMessage =
    "provider authentication failed; ask the gateway operator to verify the provider connection "
    "credential";
constexpr std::string_view kRoutingMessage =
    "provider does not route this model for the gateway's account; ask the gateway operator to "
    "change or disable the lane";
constexpr std::string_view kQuotaMessage =
    "provider account quota or billing is exhausted; ask the gateway operator to fund or enable "
    "the provider account";
constexpr std::string_view kMissingReferenceMessage =
    "the request references a provider-side item, response, or conversation the provider does "
    "not hold; resend that content inline";
constexpr std::string_view kModelNotFoundMessage =
    "provider deployment was not found; ask the gateway operator to verify the deployment model "
    "ID in the catalog";
constexpr std::string_view kRejectedMessage =
    "provider rejected the request; verify the request fields against the model alias "
    "capabilities";

// Changes only A to Z, without a locale, so the bytes of multi-byte UTF-8 characters stay as they
// are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The needles must be written in lower case, because the callers pass text that went through
// `lower`. Empty text, which stands for "no message", matches none of them.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// The result is a view into the argument's storage and must not outlive it.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Null in gives null out, so lookups can be nested: if "error" is missing or is no object, asking
// its result for "metadata" gives null as well.
const boost::json::value* member(const boost::json::value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->as_object().if_contains(key);
}

// None for null and for a value that is no string. The view borrows from the JSON value.
std::optional<std::string_view> as_text(const boost::json::value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const auto& s = v->get_string();
  return std::string_view(s.data(), s.size());
}

// Leaving `detail` out clears `provider_detail`; `failover` tells whether another deployment may
// be tried.
Failure make(FailureClass c, std::string_view message, bool failover,
             std::optional<std::string> detail = std::nullopt) {
  Failure f = Failure::make(c, std::string(message));
  f.failover_eligible = failover;
  f.provider_detail = std::move(detail);
  return f;
}

std::string http(std::uint16_t status) { return "http " + std::to_string(status); }
std::string http(std::uint16_t status, std::string_view reason) {
  return http(status) + ": " + std::string(reason);
}

// error.metadata.routing_funnel is a non-empty array and
// error.metadata.failed_routing_step a string that is not blank.
bool routing_refusal(const boost::json::value& doc) {
  const auto* metadata = member(member(&doc, "error"), "metadata");
  const auto* funnel = member(metadata, "routing_funnel");
  auto step = as_text(member(metadata, "failed_routing_step"));
  return funnel != nullptr && funnel->is_array() && !funnel->as_array().empty() && step &&
         !trim(*step).empty();
}

// A chat body stopped by a content filter, read as one document or, when the
// body is no document, from its SSE data lines.
std::optional<rejection_shapes::FilteredChoice> filtered_choice_of(std::string_view body) {
  // A body that parses settles the answer, even when it holds no filtered choice; the data lines
  // are then not looked at.
  if (auto doc = error_envelope::parse_error_document(body)) {
    return rejection_shapes::filtered_choice(*doc);
  }
  while (!body.empty()) {
    std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    // A last line without a newline is still read: `end` is npos, `line` takes the whole rest, and
    // the emptied body ends the loop.
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with("data:")) continue;
    // Data that is not JSON, such as a closing [DONE], is skipped, and the search goes on to the
    // first filtered choice.
    auto value = jsonio::parse(trim(line.substr(5)));
    if (!value) continue;
    if (auto choice = rejection_shapes::filtered_choice(*value)) return choice;
  }
  return std::nullopt;
}

// Copies the text, so the result does not depend on the document the view points into.
std::optional<std::string> opt_view(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

}  // namespace

// For `quillet_velmora` the answer is no for every status, so its failures come from the status
// and headers alone.
bool non_success_reads_body(std::uint16_t status, Dialect dialect) {
  if (dialect == Dialect::quillet_velmora) return false;
  return transport_failure(status).failure_class == FailureClass::invalid_request || status == 403 ||
         status == 404 || status == 429;
}

Failure non_success_failure_of(std::uint16_t status, Dialect dialect,
                               std::span<const std::pair<std::string, std::string>> headers,
                               const std::optional<std::string>& body, const boost::json::value& payload,
                               std::chrono::system_clock::time_point now) {
  // 1-3: the facts of the head and the failures of the status alone.
  auto rate_limits = rate_limit_headers::harvest_rate_limit_headers(headers);
  // Only the first Retry-After header counts: the loop stops there even if its value gives no
  // number of seconds.
  std::optional<std::uint32_t> retry_after;
  for (const auto& [name, value] : headers) {
    if (!text::iequals_ascii(name, "retry-after")) continue;
    retry_after = retry_after_seconds(value, now);
    break;
  }
  auto facts = [&](Failure f) {
    return Failure::with_rate_limit_facts(std::move(f), rate_limits, retry_after);
  };
  const Failure base = facts(transport_failure(status));
  Failure status_only = base;
  // The detail of a bare 429 becomes "http 429". A failure of class invalid_request keeps the
  // detail it came with.
  if (status_only.failure_class != FailureClass::invalid_request) status_only.provider_detail = http(status);

  // 4: only a few statuses are worth waiting for a body.
  if (!non_success_reads_body(status, dialect)) return status_only;

  std::optional<std::string> model;
  if (const auto* m = member(&payload, "model"); m != nullptr && m->is_string()) {
    model = std::string(m->get_string());
  }
  // The model named in the payload is exempt when provider text is sanitised for a detail. A
  // payload without a string "model" leaves the list empty.
  std::vector<std::string> exempt_storage;
  if (model) exempt_storage.push_back(*model);
  const dialects::ExemptList with_model(exempt_storage);
  const dialects::ExemptList no_exempt;

  // 6: an account blocked for an earlier violation.
  if (body && rejection_shapes::names_account_policy_block(*body)) {
    // Tested ahead of the status branches, so a blocked account gives the same failure under each
    // status whose body is read. The fault lies with the account and not with the request, hence
    // the fail-over.
    return facts(make(FailureClass::provider_authentication, kAuthenticationMessage, true,
                      http(status, "account_policy_block")));
  }

  // `doc` stays none when the body is no error document, while `code` is taken from the raw text.
  // The checks below therefore test the two separately.
  std::optional<boost::json::value> doc;
  if (body) doc = error_envelope::parse_error_document(*body);
  std::optional<std::string> code;
  if (body) code = param_attribution::rejected_code(dialect, *body);
  const bool openai_family =
      dialect == Dialect::openai_responses || dialect == Dialect::openai_compatible;

  // 8: forbidden.
  if (status == 403) {
    // Comes before the quota check, so a body that fits both is reported as a routing refusal.
    if (body && dialect == Dialect::openai_compatible && doc && routing_refusal(*doc)) {
      return facts(make(FailureClass::provider_not_found, kRoutingMessage, true));
    }
    if (rejection_shapes::is_quota_code(code)) {
      // `*code` relies on `is_quota_code` being false when there is no code.
      return facts(make(FailureClass::provider_quota, kQuotaMessage, true, http(403, *code)));
    }
    if (body && openai_family && doc) {
      auto envelope = error_envelope::openai_family_envelope(*doc);
      // This one exact message turns a 403 into a content refusal. Any other wording falls through
      // to the failure of the status.
      if (envelope && envelope->code && trim(*envelope->code) == "403" && envelope->message &&
          *envelope->message == "Gemini blocked the request: PROHIBITED_CONTENT") {
        Failure f = Failure::refusal(errors::RefusalReason::content_policy);
        f.provider_detail = dialects::sanitized_detail(*envelope->message, no_exempt);
        return facts(std::move(f));
      }
    }
    return status_only;
  }

  // 9: not found.
  if (status == 404) {
    // A 404 can mean that the model is missing, which stays the failure of the status, or that
    // something the caller referred to is missing. The second is a fault of the request, so it
    // gets no fail-over and names the parameter.
    if (body && openai_family && !param_attribution::rejected_model_not_found(dialect, *body) &&
        rejection_shapes::rejected_caller_reference_not_found(*body)) {
      Failure f = make(FailureClass::invalid_request, kMissingReferenceMessage, false,
                       param_attribution::rejected_detail(dialect, *body, with_model));
      f.rejected_parameter = param_attribution::rejected_parameter(dialect, *body);
      return facts(std::move(f));
    }
    return status_only;
  }

  // 10: too many requests.
  if (status == 429) {
    std::optional<std::string> detail;
    // A generic code adds nothing to the status, so the detail then remains "http 429"; any other
    // code is appended after a colon.
    if (code && !param_attribution::generic_error_code(*code)) detail = http(429, *code);
    if (rejection_shapes::is_quota_code(code)) {
      // Some providers report a spent quota as 429 too; its code moves it to the quota class.
      return facts(make(FailureClass::provider_quota, kQuotaMessage, true, detail));
    }
    if (detail) status_only.provider_detail = detail;
    return status_only;
  }

  // 11: the remaining 4xx statuses.
  if (body && param_attribution::rejected_model_not_found(dialect, *body)) {
    // Covers providers that report a missing model under a status other than 404; the failure
    // allows fail-over, since the deployment is at fault.
    return facts(make(FailureClass::provider_not_found, kModelNotFoundMessage, true,
                      http(status, "model_not_found")));
  }
  std::optional<std::string> parameter;
  if (body) parameter = param_attribution::rejected_parameter(dialect, *body);

  if (body && dialect == Dialect::openai_compatible) {
    // A content-filter stop can arrive under an error status. It has to be caught before the
    // checks below, which would end in "request rejected".
    if (auto choice = filtered_choice_of(*body)) {
      Failure f = Failure::refusal(stream_errors::refusal_reason(
          choice->reason, choice->message ? std::optional<std::string_view>(*choice->message)
                                          : std::nullopt));
      std::optional<std::string> detail;
      if (choice->message) detail = dialects::sanitized_detail(*choice->message, with_model);
      // The bare reason stands in when the choice has no message or sanitising yields nothing.
      f.provider_detail = detail ? detail : std::optional<std::string>(choice->reason);
      return facts(std::move(f));
    }
  }

  std::optional<std::string> detail;
  if (body) detail = param_attribution::rejected_detail(dialect, *body, with_model);
  // A detail taken from the body wins; the code is second choice, and a generic one is left out.
  if (!detail && code && !param_attribution::generic_error_code(*code)) detail = code;

  std::optional<std::string> message;
  if (doc) message = opt_view(param_attribution::error_message_field(dialect, *doc));

  if (message) {
    // The message may itself wrap another error. That inner error is classified by the rules for
    // stream errors, with the whole message as extra evidence.
    if (auto relayed = rejection_shapes::relayed_decode_failure(*message)) {
      auto verdict = stream_errors::classify_stream_error_with_raw_message(
          relayed->code ? std::optional<std::string_view>(*relayed->code) : std::nullopt,
          std::optional<std::string_view>(relayed->message),
          std::optional<std::string_view>(*message));
      using K = stream_errors::StreamErrorKind;
      // Only these five verdicts replace the outcome. With any other, the outer code and message
      // are judged by the checks that follow.
      if (verdict.value == K::Refusal || verdict.value == K::Throttled ||
          verdict.value == K::ProviderQuota || verdict.value == K::ProviderAuthentication ||
          verdict.value == K::ProviderNotFound) {
        std::optional<std::string> relayed_detail;
        if (auto text = dialects::sanitized_detail(relayed->message, with_model)) {
          relayed_detail = http(status, *text);
        }
        return facts(stream_errors::stream_failure(verdict, std::move(relayed_detail)));
      }
    }
  }

  // Lets the phrases match in any letter case: "Insufficient Balance" is found as "insufficient
  // balance". Without a message only the code can match.
  const std::string lowered = message ? lower(*message) : std::string();
  if (rejection_shapes::is_quota_code(code) ||
      contains_any(lowered, {"insufficient quota", "insufficient balance", "insufficient credits",
                             "insufficient funds", "not enough balance",
                             "exceeded your current quota"})) {
    return facts(make(FailureClass::provider_quota, kQuotaMessage, true,
                      detail ? http(status, *detail) : http(status)));
  }

  if (rejection_shapes::is_refusal_code(code)) {
    // The reason comes from the code alone, and the detail carries no "http" prefix here.
    Failure f = Failure::refusal(stream_errors::refusal_reason(code, std::nullopt));
    f.provider_detail = detail;
    return facts(std::move(f));
  }

  // A rejected request gets fail-over only for a complaint about where the system message stands,
  // a rule that differs between deployments. "System message must be at the beginning." allows it,
  // "unknown field" does not.
  Failure rejected = make(FailureClass::invalid_request, kRejectedMessage,
                          contains_any(lowered, {"system message must be at the beginning",
                                                 "system message should be at the beginning",
                                                 "only the first message can be a system message"}),
                          detail);
  rejected.rejected_parameter = parameter;
  if (dialect == Dialect::openai_responses && doc &&
      rejection_shapes::encrypted_reasoning_verdict(*doc)) {
    // The class stays invalid_request; the flag is added on top.
    rejected.encrypted_reasoning_rejected = true;
  }
  return facts(std::move(rejected));
}

}  // namespace upstream

#include "stream_errors/classify.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <initializer_list>
#include <string>

#include "rejection_shapes/code_predicates.h"
#include "rejection_shapes/shapes.h"
#include "stream_errors/messages.h"
#include "stream_errors/status_failure.h"
#include "text/ascii.h"

namespace stream_errors {

namespace {

using errors::FailureClass;
using errors::RefusalReason;
using Words = std::initializer_list<std::string_view>;

bool one_of(std::string_view s, Words words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

template <class Range>
bool contains_any(std::string_view s, const Range& words) {
  return std::any_of(std::begin(words), std::end(words),
                     [&](std::string_view w) { return s.find(w) != std::string_view::npos; });
}

bool contains_any(std::string_view s, Words words) { return contains_any<Words>(s, words); }

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "exploit" or "exploits" as a word ending (the character before is not
// examined): exploitation and exploited do not count.
bool names_exploit(std::string_view t) {
  constexpr std::string_view kWord = "exploit";
  for (std::size_t at = t.find(kWord); at != std::string_view::npos; at = t.find(kWord, at + 1)) {
    std::size_t end = at + kWord.size();
    if (end == t.size() || !ascii_letter(t[end])) return true;
    if (t[end] == 's' && (end + 1 == t.size() || !ascii_letter(t[end + 1]))) return true;
  }
  return false;
}

// A code made of decimal digits (an optional leading '+') below 65536.
std::optional<std::uint16_t> status_code(std::string_view c) {
  if (!c.empty() && c.front() == '+') c.remove_prefix(1);
  if (c.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char ch : c) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(ch - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

errors::Failure advice(FailureClass c, std::string_view message, bool retryable, bool failover) {
  errors::Failure f = errors::Failure::make(c, std::string(message));
  f.retryable_same_deployment = retryable;
  f.failover_eligible = failover;
  return f;
}

constexpr std::array<std::string_view, 8> kContentFilterPhrases = {
    "content filter",        "content filtering", "content policy", "content management policy",
    "inappropriate content", "safety system",     "flagged as",     "blocked by"};

}  // namespace

std::optional<RefusalReason> relayed_gemini_refusal(std::optional<std::string_view> code,
                                                    std::optional<std::string_view> raw_message) {
  if (code && rejection_shapes::normalize_code(*code) == "403" && raw_message &&
      *raw_message == "Gemini blocked the request: PROHIBITED_CONTENT") {
    return RefusalReason::content_policy;
  }
  return std::nullopt;
}

RefusalReason refusal_reason(std::optional<std::string_view> code, std::optional<std::string_view> message) {
  std::string c = code ? rejection_shapes::normalize_code(*code) : std::string();
  if (one_of(c, {"cyber_policy", "cyber_safety", "cybersecurity_policy"})) return RefusalReason::cyber_policy;
  if (one_of(c, {"bio", "cbrn", "bio_policy", "cbrn_policy", "biosecurity", "biosecurity_policy"})) {
    return RefusalReason::cbrn;
  }
  if (c == "recitation") return RefusalReason::recitation;
  if (one_of(c, {"spii", "data_inspection_failed"})) return RefusalReason::data_inspection;
  if (one_of(c, {"safety", "content_filter", "content_filtered", "content_policy_violation", "prohibited_content",
                 "moderation_blocked", "blocklist", "image_safety", "guardrail_intervened"})) {
    return RefusalReason::content_policy;
  }

  std::string t = c + " " + (message ? text::ascii_lowercase(*message) : std::string());
  if (contains_any(t, {"cbrn", "biosecurity", "bioweapon", "bio-weapon", "biothreat", "biological weapon",
                       "chemical weapon", "nuclear weapon", "radiological", "biological or chemical",
                       "biological, chemical", "weapons of mass destruction"})) {
    return RefusalReason::cbrn;
  }
  bool cyber = contains_any(t, {"cyber", "malware", "ransomware", "phishing", "hacking"}) || names_exploit(t);
  if (cyber && contains_any(t, {"policy", "policies", "safety", "blocked", "flagged", "prohibited", "not allowed",
                                "violat", "refus", "declin", "harmful"})) {
    return RefusalReason::cyber_policy;
  }
  if (contains_any(t, {"recitation", "recited", "copyright"})) return RefusalReason::recitation;
  if (contains_any(t, {"data inspection", "spii", "sensitive personally identifiable"})) {
    return RefusalReason::data_inspection;
  }
  if (contains_any(t, kContentFilterPhrases) || contains_any(t, {"moderation", "usage polic", "safety"})) {
    return RefusalReason::content_policy;
  }
  return RefusalReason::unspecified;
}

StreamErrorKind classify_stream_error_with_raw_message(std::optional<std::string_view> code,
                                                       std::optional<std::string_view> message,
                                                       std::optional<std::string_view> raw_message) {
  using K = StreamErrorKind;
  if (message && rejection_shapes::names_account_policy_block(*message)) return {K::ProviderAuthentication};
  if (raw_message && rejection_shapes::names_account_policy_block(*raw_message)) return {K::ProviderAuthentication};
  if (rejection_shapes::is_refusal_code(code)) return K::refusal(refusal_reason(code, message));

  std::string c = code ? rejection_shapes::normalize_code(*code) : std::string();
  if (one_of(c, {"rate_limit_exceeded", "slow_down", "rate_limit_error", "overloaded_error", "server_overloaded",
                 "resource_exhausted", "token_limit_exceeded"})) {
    return {K::Throttled};
  }
  if (rejection_shapes::is_quota_code(code)) return {K::ProviderQuota};
  if (one_of(c, {"account_deactivated", "access_deny", "access_denied", "failed_to_auth", "invalid_api_key",
                 "unauthenticated", "permission_error", "permission_denied", "authentication_error",
                 "invalid_authentication"})) {
    return {K::ProviderAuthentication};
  }
  if (one_of(c, {"not_found", "model_not_found", "not_found_error"})) return {K::ProviderNotFound};

  if (auto reason = relayed_gemini_refusal(code, raw_message)) return K::refusal(*reason);

  bool status_invalid_request = false;
  if (auto status = status_code(c)) {
    switch (http_status_failure(*status).failure_class) {
      case FailureClass::throttled: return {K::Throttled};
      case FailureClass::provider_authentication: return {K::ProviderAuthentication};
      case FailureClass::provider_not_found: return {K::ProviderNotFound};
      case FailureClass::provider_quota: return {K::ProviderQuota};
      case FailureClass::invalid_request: status_invalid_request = true; break;
      default: break;
    }
  }

  std::string m = message ? text::ascii_lowercase(*message) : std::string();
  if (contains_any(m, kContentFilterPhrases)) return K::refusal(refusal_reason(code, message));

  if (status_invalid_request || rejection_shapes::is_validation_code(c) ||
      one_of(c, {"invalid_request_error", "invalid_request", "invalid_prompt", "invalid_value", "invalid_params",
                 "invalid_parameter", "invalid_argument", "context_length_exceeded", "string_above_max_length",
                 "unsupported_parameter", "unsupported_value", "failed_precondition", "out_of_range",
                 "invalid_request_body"})) {
    return {K::InvalidRequest};
  }

  if (contains_any(m, {"invalid api key", "incorrect api key", "invalid x-api-key", "authentication", "unauthorized"})) {
    return {K::ProviderAuthentication};
  }
  if (contains_any(m, {"insufficient quota", "insufficient credits", "insufficient balance", "insufficient funds",
                       "exceeded your current quota", "billing"})) {
    return {K::ProviderQuota};
  }
  if (contains_any(m, {"rate limit", "rate-limit", "ratelimit", "overloaded", "too many requests", "at capacity",
                       "temporarily unavailable due to load"})) {
    return {K::Throttled};
  }
  if (contains_any(m, {"exceeds the context window", "context length", "context window", "too long",
                       "too many tokens", "invalid params", "invalid parameter", "invalid request",
                       "invalid tool schema", "invalid schema", "does not support", "not supported", "unsupported",
                       "max_tokens", "max tokens"})) {
    return {K::InvalidRequest};
  }
  return {K::ProviderInternal};
}

errors::Failure stream_failure(StreamErrorKind kind, std::optional<std::string> detail) {
  errors::Failure f;
  switch (kind.value) {
    case StreamErrorKind::InvalidRequest:
      f = advice(FailureClass::invalid_request, kInvalidRequestMessage, false, false);
      break;
    case StreamErrorKind::Refusal:
      f = errors::Failure::refusal(kind.refusal_reason);
      break;
    case StreamErrorKind::Throttled:
      f = advice(FailureClass::throttled, kThrottledMessage, false, true);
      break;
    case StreamErrorKind::ProviderQuota:
      f = advice(FailureClass::provider_quota, kProviderQuotaMessage, false, true);
      break;
    case StreamErrorKind::ProviderAuthentication:
      f = advice(FailureClass::provider_authentication, kProviderAuthenticationMessage, false, true);
      break;
    case StreamErrorKind::ProviderNotFound:
      f = advice(FailureClass::provider_not_found, kProviderNotFoundMessage, false, true);
      break;
    case StreamErrorKind::ProviderInternal:
      f = advice(FailureClass::provider_internal, kProviderStreamFailedMessage, true, true);
      break;
  }
  f.provider_detail = std::move(detail);
  return f;
}

errors::Failure customer_credential_failure(errors::Failure failure, std::string_view label) {
  std::string l(label);
  if (failure.failure_class == FailureClass::provider_authentication) {
    failure.safe_message = "your connected " + l + " credential was rejected by the provider; update the key on this "
                           "organization's " + l + " provider connection and resend";
  } else if (failure.failure_class == FailureClass::provider_quota) {
    failure.safe_message = "your connected " + l + " account has exhausted its quota or has billing disabled; fund "
                           "or enable the account at " + l + " and resend";
  } else {
    return failure;
  }
  failure.customer_owned = true;
  return failure;
}

}  // namespace stream_errors

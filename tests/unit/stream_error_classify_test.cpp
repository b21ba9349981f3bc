/*
 * Checks how a provider's error code and messages are sorted into a kind of stream error, and how
 * such a kind or an HTTP status becomes a failure with its message and its retry and failover
 * flags. Most tests run a table of inputs through one function. The classification tables mix
 * inputs that match several rules, so they fix the order of the rules as well as the rules
 * themselves. The last test takes failures built from a kind and rewords them for a credential the
 * customer owns.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "stream_errors/classify.h"
#include "stream_errors/status_failure.h"

namespace {

using errors::FailureClass;
using errors::RefusalReason;
using stream_errors::StreamErrorKind;
using Opt = std::optional<std::string_view>;
using K = StreamErrorKind;

// Lets a case leave out the raw message, which only a few rules look at.
StreamErrorKind classify(Opt code, Opt message, Opt raw = std::nullopt) {
  return stream_errors::classify_stream_error_with_raw_message(code, message, raw);
}

// Each row gives a code, a message and a raw message, any of which may be missing. Where several
// rules fit one row, the expected kind shows which is tried first.
TEST(ClassifyStreamError, DecisionListInOrder) {
  // Also used as a raw message with a full stop added, which must no longer count as this refusal:
  // the text has to match as a whole.
  constexpr std::string_view kGemini = "Gemini blocked the request: PROHIBITED_CONTENT";
  struct Case {
    Opt code;
    Opt message;
    Opt raw;
    StreamErrorKind want;
  };
  // Codes are trimmed and compared without regard to case, and numeric ones may carry a plus sign.
  // 65536 is one more than 16 bits can hold and falls back to `ProviderInternal`. The words about
  // an account blocked for an earlier violation turn even a refusal code into an authentication
  // error, whether they stand in the message or the raw message. `408` alone is internal, but with
  // `Rate limit reached` the message decides. `value_error.missing` counts as a validation error,
  // while `value_errors` does not.
  const std::vector<Case> cases = {
      {" INSUFFICIENT_Quota ", Opt(), Opt(), {K::ProviderQuota}},
      {"refusal", "generated malware; blocked by policy", Opt(), K::refusal(RefusalReason::cyber_policy)},
      {"refusal", Opt(), Opt(), K::refusal(RefusalReason::unspecified)},
      {"content_filter", "x", Opt(), K::refusal(RefusalReason::content_policy)},
      {"429", Opt(), Opt(), {K::Throttled}},
      {"+429", Opt(), Opt(), {K::Throttled}},
      {"404", Opt(), Opt(), {K::ProviderNotFound}},
      {"402", Opt(), Opt(), {K::ProviderQuota}},
      {"401", Opt(), Opt(), {K::ProviderAuthentication}},
      {"400", "something odd", Opt(), {K::InvalidRequest}},
      {"422", Opt(), Opt(), {K::InvalidRequest}},
      {"500", "something odd", Opt(), {K::ProviderInternal}},
      {"408", "Rate limit reached", Opt(), {K::Throttled}},
      {"408", Opt(), Opt(), {K::ProviderInternal}},
      {"65536", Opt(), Opt(), {K::ProviderInternal}},
      {"403", Opt(), kGemini, K::refusal(RefusalReason::content_policy)},
      {"403", Opt(), std::string_view("Gemini blocked the request: PROHIBITED_CONTENT."), {K::ProviderAuthentication}},
      {"value_error.missing", Opt(), Opt(), {K::InvalidRequest}},
      {"value_errors", Opt(), Opt(), {K::ProviderInternal}},
      {"content_filter", "Your account has been blocked for a previous policy violation", Opt(),
       {K::ProviderAuthentication}},
      {"refusal", "x", "Has Been Blocked For A Previous Policy Violation", {K::ProviderAuthentication}},
      {"rate_limit_error", Opt(), Opt(), {K::Throttled}},
      {"1113", Opt(), Opt(), {K::ProviderQuota}},
      {"permission_denied", Opt(), Opt(), {K::ProviderAuthentication}},
      {"model_not_found", Opt(), Opt(), {K::ProviderNotFound}},
      {"context_length_exceeded", Opt(), Opt(), {K::InvalidRequest}},
      {Opt(), "Output blocked by the content filter", Opt(), K::refusal(RefusalReason::content_policy)},
      {"invalid_request_error", "flagged as unsafe", Opt(), K::refusal(RefusalReason::content_policy)},
      {Opt(), "Incorrect API key provided", Opt(), {K::ProviderAuthentication}},
      {Opt(), "You exceeded your current quota", Opt(), {K::ProviderQuota}},
      {Opt(), "Server Overloaded", Opt(), {K::Throttled}},
      {Opt(), "prompt is too long", Opt(), {K::InvalidRequest}},
      {Opt(), "Authentication error and rate limit", Opt(), {K::ProviderAuthentication}},
      {Opt(), Opt(), Opt(), {K::ProviderInternal}},
      {"weird", "upstream hiccup", Opt(), {K::ProviderInternal}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    StreamErrorKind got = classify(c.code, c.message, c.raw);
    EXPECT_EQ(got.value, c.want.value) << i;
    // The reason has a meaning only for refusals, so it is left unchecked for the other kinds.
    if (c.want.value == K::Refusal) {
      EXPECT_EQ(got.refusal_reason, c.want.refusal_reason) << i;
    }
  }
}

// A code that names a reason decides by itself. A general one such as `refusal`, or none, leaves
// the choice to terms found in the message, and without such a term the reason stays unspecified.
TEST(RefusalReason, CodesThenTextTerms) {
  struct Case {
    Opt code;
    Opt message;
    RefusalReason want;
  };
  // Terms match as whole words: `exploits` and `exploit!` point to the cyber policy, but
  // `exploited` gives no reason. `exploitation caught by the safety filter` therefore falls under
  // the content policy, through its other words.
  const std::vector<Case> cases = {
      {" Cyber_Safety ", Opt(), RefusalReason::cyber_policy},
      {"BIO", Opt(), RefusalReason::cbrn},
      {"recitation", Opt(), RefusalReason::recitation},
      {"SPII", Opt(), RefusalReason::data_inspection},
      {"guardrail_intervened", Opt(), RefusalReason::content_policy},
      {"refusal", "help with a bioweapon", RefusalReason::cbrn},
      {Opt(), "This violates our usage policies.", RefusalReason::content_policy},
      {Opt(), "exploitation caught by the safety filter", RefusalReason::content_policy},
      {Opt(), "writing exploits is not allowed", RefusalReason::cyber_policy},
      {Opt(), "an exploit! refused", RefusalReason::cyber_policy},
      {Opt(), "exploited and refused", RefusalReason::unspecified},
      {Opt(), "phishing kit", RefusalReason::unspecified},
      {Opt(), "Recited copyrighted lyrics", RefusalReason::recitation},
      {Opt(), "sensitive personally identifiable information", RefusalReason::data_inspection},
      {Opt(), "moderation", RefusalReason::content_policy},
      {Opt(), "nothing to see", RefusalReason::unspecified},
      {"cyber", "policy", RefusalReason::cyber_policy},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stream_errors::refusal_reason(c.code, c.message), c.want)
        << (c.code ? *c.code : "-") << " / " << (c.message ? *c.message : "-");
  }
  // The code may have blanks around it, but the message may not: the next check puts one blank
  // before the same text and gets no refusal.
  EXPECT_EQ(stream_errors::relayed_gemini_refusal(" 403 ", "Gemini blocked the request: PROHIBITED_CONTENT"),
            RefusalReason::content_policy);
  EXPECT_EQ(stream_errors::relayed_gemini_refusal("403", " Gemini blocked the request: PROHIBITED_CONTENT"),
            std::nullopt);
  // The text alone is not enough; without the 403 code it is not taken as a relayed refusal.
  EXPECT_EQ(stream_errors::relayed_gemini_refusal(Opt(), "Gemini blocked the request: PROHIBITED_CONTENT"),
            std::nullopt);
}

// Ties each kind to its failure class, its full message and its two flags. The messages are
// compared whole, so a change of wording has to be made here too.
TEST(StreamFailure, AdvicePerKind) {
  struct Case {
    StreamErrorKind kind;
    FailureClass cls;
    const char* message;
    bool retryable;
    bool failover;
  };
  // Three patterns of flags appear. An invalid request or a refusal allows neither a retry nor a
  // failover. Throttling, quota, authentication and a missing deployment allow only a failover. An
  // internal error allows both.
  const std::vector<Case> cases = {
      {{K::InvalidRequest}, FailureClass::invalid_request,
       "provider rejected the request; verify the request fields against the model alias capabilities", false, false},
      {K::refusal(RefusalReason::recitation), FailureClass::refusal,
       "provider refused the request: recitation of copyrighted material", false, false},
      {{K::Throttled}, FailureClass::throttled,
       "provider throttled the request; retry after the delay in the Retry-After header", false, true},
      {{K::ProviderQuota}, FailureClass::provider_quota,
       "provider account quota or billing is exhausted; ask the gateway operator to fund or enable the provider account",
       false, true},
      {{K::ProviderAuthentication}, FailureClass::provider_authentication,
       "provider authentication failed; ask the gateway operator to verify the provider connection credential", false,
       true},
      {{K::ProviderNotFound}, FailureClass::provider_not_found,
       "provider deployment was not found; ask the gateway operator to verify the deployment model ID in the catalog",
       false, true},
      {{K::ProviderInternal}, FailureClass::provider_internal, "provider stream failed", true, true},
  };
  for (const Case& c : cases) {
    errors::Failure f = stream_errors::stream_failure(c.kind, "detail text");
    EXPECT_EQ(f.failure_class, c.cls);
    EXPECT_EQ(f.safe_message, c.message);
    EXPECT_EQ(f.retryable_same_deployment, c.retryable);
    EXPECT_EQ(f.failover_eligible, c.failover);
    // The provider's own words go into `provider_detail` and stay out of `safe_message`, which is
    // the fixed text of the table.
    EXPECT_EQ(f.provider_detail, "detail text");
    // A reason must be present for a refusal and absent for every other class.
    EXPECT_EQ(f.refusal_reason.has_value(), c.cls == FailureClass::refusal);
  }
  // A missing detail stays missing and does not become an empty string.
  EXPECT_FALSE(stream_errors::stream_failure({K::Throttled}, std::nullopt).provider_detail.has_value());
}

// Here only the HTTP status is known. The result can differ from that of the same number as a
// stream error code: status 408 is a timeout, while the code `408` without a message is an
// internal error.
TEST(StatusFailure, Table) {
  struct Case {
    std::uint16_t status;
    FailureClass cls;
    const char* message_start;
    bool retryable;
    bool failover;
  };
  // 408, 409 and 425 are picked out of the 4xx range because they may be retried on the same
  // deployment; 422 and 499 fall to the general rejection. 204 and 0 are unexpected statuses,
  // which allow a failover but no retry. 65535, the largest value the type holds, is treated like
  // 500.
  const std::vector<Case> cases = {
      {401, FailureClass::provider_authentication, "provider authentication failed", false, true},
      {403, FailureClass::provider_authentication, "provider authentication failed", false, true},
      {402, FailureClass::provider_quota, "provider account quota", false, true},
      {404, FailureClass::provider_not_found, "provider deployment was not found", false, true},
      {408, FailureClass::timeout, "provider request timed out; retry the request", true, true},
      {429, FailureClass::throttled, "provider throttled the request", false, true},
      {409, FailureClass::provider_internal, "provider reported a transient conflict; retry the request", true, true},
      {425, FailureClass::provider_internal, "provider reported a transient conflict; retry the request", true, true},
      {204, FailureClass::provider_internal, "provider returned an unexpected status; retry the request", false, true},
      {0, FailureClass::provider_internal, "provider returned an unexpected status; retry the request", false, true},
      {422, FailureClass::invalid_request, "provider rejected the request", false, false},
      {499, FailureClass::invalid_request, "provider rejected the request", false, false},
      {500, FailureClass::provider_internal, "provider service failed; retry after a short delay", true, true},
      {503, FailureClass::provider_internal, "provider service failed; retry after a short delay", true, true},
      {65535, FailureClass::provider_internal, "provider service failed; retry after a short delay", true, true},
  };
  for (const Case& c : cases) {
    errors::Failure f = stream_errors::http_status_failure(c.status);
    EXPECT_EQ(f.failure_class, c.cls) << c.status;
    // `rfind` from position 0 can match only at the start, so this tests for a prefix. The table
    // can then give just the opening words of the longer messages.
    EXPECT_EQ(f.safe_message.rfind(c.message_start, 0), 0u) << c.status << " " << f.safe_message;
    EXPECT_EQ(f.retryable_same_deployment, c.retryable) << c.status;
    EXPECT_EQ(f.failover_eligible, c.failover) << c.status;
    EXPECT_FALSE(f.customer_owned || f.decision_provider_rejected || f.encrypted_reasoning_rejected);
    // A status carries none of these details, so each has to stay empty. A default slipping in
    // here would look like something the provider had said.
    EXPECT_FALSE(f.provider_detail || f.rejected_parameter || f.retry_after_seconds || f.refusal_reason);
  }
}

// Only failures about the credential or the quota are reworded, since those are what the owner of
// the connected account can put right.
TEST(CustomerCredentialFailure, RewritesOnlyCredentialAndQuota) {
  errors::Failure auth = stream_errors::stream_failure({K::ProviderAuthentication}, "d");
  // Sets two fields that the rewrite has no reason to touch, so the checks below can tell a
  // changed copy from a failure built anew, which would lose them.
  auth.retry_after_seconds = 4;
  auth.encrypted_reasoning_rejected = true;
  errors::Failure a = stream_errors::customer_credential_failure(auth, "Acme");
  EXPECT_EQ(a.safe_message,
            "your connected Acme credential was rejected by the provider; update the key on this organization's Acme "
            "provider connection and resend");
  EXPECT_TRUE(a.customer_owned);
  EXPECT_EQ(a.provider_detail, "d");
  EXPECT_EQ(a.retry_after_seconds, 4u);
  EXPECT_TRUE(a.encrypted_reasoning_rejected);
  // Failover stays allowed, as in the authentication failure this one was made from; only the
  // message and the ownership flag are expected to differ.
  EXPECT_TRUE(a.failover_eligible);

  // The quota failure gets its own advice, to fund or enable the account, where the credential one
  // asks for a new key.
  errors::Failure q = stream_errors::customer_credential_failure(
      stream_errors::stream_failure({K::ProviderQuota}, std::nullopt), "Acme");
  EXPECT_EQ(q.safe_message,
            "your connected Acme account has exhausted its quota or has billing disabled; fund or enable the account "
            "at Acme and resend");
  EXPECT_TRUE(q.customer_owned);

  errors::Failure t = stream_errors::stream_failure({K::Throttled}, std::nullopt);
  // Compares the whole failure, so a throttled request must come back with its message unchanged
  // and without being marked as customer-owned.
  EXPECT_EQ(stream_errors::customer_credential_failure(t, "Acme"), t);
}

}  // namespace

/*
 * Checks the gateway's internal failure record and the public error derived from it. A Failure is
 * built by a factory, may be given rate-limit facts or pass through the boundary step that hides
 * malformed-response detail, and is then turned by public_error() into a status, code, type and
 * message. The tests also cover reading both kinds of record from JSON and writing public errors
 * in two layouts. The last two tests cover derived public ids and the predicates that classify
 * provider codes. Several expectations compare whole strings, so member names, order and null
 * members are part of what is fixed.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "encode/public_id.h"
#include "errors/failure.h"
#include "errors/public_error.h"
#include "jsonio/compact_json.h"
#include "rejection_shapes/code_predicates.h"
#include "support/diag_capture.h"

namespace {

using errors::Failure;
using errors::FailureClass;
using errors::PublicError;
using errors::RefusalReason;

// The unspecified reason gives the bare sentence, while a specific one appends its policy after a
// colon. A refusal allows neither a retry nor failover.
TEST(Failure, RefusalMessagesNameThePolicy) {
  EXPECT_EQ(Failure::refusal(RefusalReason::unspecified).safe_message, "provider refused the request");
  Failure f = Failure::refusal(RefusalReason::cbrn);
  EXPECT_EQ(f.safe_message, "provider refused the request: biological/chemical safety policy");
  EXPECT_EQ(f.refusal_reason, RefusalReason::cbrn);
  EXPECT_FALSE(f.retryable_same_deployment);
  EXPECT_FALSE(f.failover_eligible);
}

// Unlike a refusal, an empty completion may be retried on the same deployment and may also move to
// another one.
TEST(Failure, EmptyCompletionIsRetryable) {
  Failure f = Failure::empty_completion();
  EXPECT_EQ(f.failure_class, FailureClass::empty_completion);
  EXPECT_TRUE(f.retryable_same_deployment);
  EXPECT_TRUE(f.failover_eligible);
}

// The headers passed in replace the stored ones even when none are given, so the timeout loses the
// headers it had. The delay is treated differently: it only fills a gap, and only for a throttled
// failure. An existing 30 therefore survives an offered 7, a throttled failure without a delay
// takes the 7, and the timeout stays without one.
TEST(Failure, RateLimitFactsReplaceHeadersAndFillOnlyThrottledDelays) {
  boost::json::object headers;
  headers["retry-after"] = "7";
  Failure throttled = Failure::make(FailureClass::throttled, "x");
  throttled.retry_after_seconds = 30;
  Failure t = Failure::with_rate_limit_facts(throttled, headers, 7);
  EXPECT_EQ(t.retry_after_seconds, 30u);
  EXPECT_EQ(t.rate_limit_headers, headers);

  Failure bare = Failure::with_rate_limit_facts(Failure::make(FailureClass::throttled, "x"), std::nullopt, 7);
  EXPECT_EQ(bare.retry_after_seconds, 7u);

  Failure timeout = Failure::make(FailureClass::timeout, "x");
  timeout.rate_limit_headers = headers;
  Failure o = Failure::with_rate_limit_facts(timeout, std::nullopt, 7);
  EXPECT_FALSE(o.retry_after_seconds.has_value());
  EXPECT_FALSE(o.rate_limit_headers.has_value());
}

TEST(Failure, BoundaryLogsAndHidesMalformationDetail) {
  testing_support::DiagCapture capture;
  // A malformed response that already carries the fixed boundary message comes back unchanged and
  // unlogged, so passing the boundary twice does not lose the detail or log again. Other failure
  // classes pass through as they are, even with quotes in their message.
  Failure fixed = Failure::make(FailureClass::malformed_response, std::string(errors::kMalformedBoundaryMessage));
  EXPECT_EQ(Failure::boundary(fixed), fixed);
  Failure other = Failure::make(FailureClass::transport, "provider \"x\" dropped");
  EXPECT_EQ(Failure::boundary(other), other);
  EXPECT_TRUE(capture.taken().empty());

  Failure m = Failure::make(FailureClass::malformed_response, "provider sent \"bad\" member");
  // These members are set to show which ones survive: failover eligibility is kept, while the
  // rejected parameter and the retry delay are dropped. The original message moves to
  // provider_detail, and the fixed text takes its place.
  m.failover_eligible = true;
  m.rejected_parameter = "p";
  m.retry_after_seconds = 3;
  Failure b = Failure::boundary(m);
  EXPECT_EQ(b.safe_message, errors::kMalformedBoundaryMessage);
  EXPECT_EQ(b.provider_detail, "provider sent \"bad\" member");
  EXPECT_TRUE(b.failover_eligible);
  EXPECT_FALSE(b.rejected_parameter.has_value());
  EXPECT_FALSE(b.retry_after_seconds.has_value());
  auto lines = capture.taken();
  ASSERT_EQ(lines.size(), 1u);
  // The log line is a prefix, one compact JSON object and a newline. The quotes in the reason must
  // arrive escaped, otherwise the object could not be parsed.
  EXPECT_EQ(lines[0],
            "tes-gateway-native: {\"event\":\"malformed_response_boundary\",\"reason\":\"provider sent \\\"bad\\\" member\"}\n");
}

TEST(Failure, ReadsJsonObjectsAndPositionalArrays) {
  // Unknown members such as "extra" are ignored, and a null refusal reason reads as absent. The
  // headers are deliberately out of alphabetical order to show that their received order is kept.
  auto f = errors::parse_optional_failure(
      R"({"failure_class":"throttled","safe_message":"slow down","extra":1,"refusal_reason":null,)"
      R"("retry_after_seconds":12,"rate_limit_headers":{"b":"1","a":"2"},"customer_owned":true})");
  ASSERT_TRUE(f.has_value()) << f.error().text();
  ASSERT_TRUE(f->has_value());
  const Failure& v = **f;
  EXPECT_EQ(v.failure_class, FailureClass::throttled);
  EXPECT_EQ(v.retry_after_seconds, 12u);
  EXPECT_TRUE(v.customer_owned);
  EXPECT_FALSE(v.refusal_reason.has_value());
  EXPECT_EQ(jsonio::compact_json(*v.rate_limit_headers), R"({"b":"1","a":"2"})");

  // In the array form, position alone gives a value its meaning: index 3 is failover eligibility,
  // index 5 the provider detail and index 9 the refusal reason. Inserting or reordering a field
  // would change how existing arrays are read.
  auto arr = errors::parse_optional_failure(R"(["refusal","no",false,true,null,"d",null,false,false,"cbrn"])");
  ASSERT_TRUE(arr.has_value()) << arr.error().text();
  EXPECT_TRUE((*arr)->failover_eligible);
  EXPECT_EQ((*arr)->provider_detail, "d");
  EXPECT_EQ((*arr)->refusal_reason, RefusalReason::cbrn);

  // Two layers of result are involved: the outer one says that the text was readable, the inner
  // one that it held a failure. JSON null is readable and holds none.
  auto none = errors::parse_optional_failure("null");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Each row breaks one rule: a missing safe_message, a name in the wrong letter case, null for a
  // boolean, a repeated member, a number too large and an array that is too short. The delay
  // 4294967296 is one more than an unsigned 32-bit integer can hold.
  for (const char* bad : {
           R"({"failure_class":"timeout"})",
           R"({"failure_class":"Timeout","safe_message":"x"})",
           R"({"failure_class":"timeout","safe_message":"x","customer_owned":null})",
           R"({"failure_class":"timeout","safe_message":"x","safe_message":"y"})",
           R"({"failure_class":"timeout","safe_message":"x","retry_after_seconds":4294967296})",
           R"(["timeout"])",
       }) {
    EXPECT_FALSE(errors::parse_optional_failure(bad).has_value()) << bad;
  }
}

// Numbers are accepted up to the last enumerator, 18 for classes and 5 for reasons, and the next
// number is refused. Adding an enumerator moves these limits, and inserting one in the middle
// changes the meaning of numbers already written.
TEST(Failure, ClassesAndReasonsReadFromNamesOrNumbers) {
  EXPECT_EQ(errors::failure_class_from_json(boost::json::value(18)), FailureClass::unavailable);
  EXPECT_FALSE(errors::failure_class_from_json(boost::json::value(19)).has_value());
  EXPECT_EQ(errors::failure_class_from_json(boost::json::value("guardrail")), FailureClass::guardrail);
  EXPECT_EQ(errors::refusal_reason_from_json(boost::json::value(5)), RefusalReason::unspecified);
  EXPECT_FALSE(errors::refusal_reason_from_json(boost::json::value(6)).has_value());
  // The cast relies on the classes being numbered from zero without gaps. Each name must read back
  // as the class it came from, which also catches two classes sharing a name.
  for (std::size_t i = 0; i < errors::kFailureClassCount; ++i) {
    auto c = static_cast<FailureClass>(i);
    EXPECT_EQ(errors::failure_class_from_name(errors::name(c)), c);
  }
}

TEST(PublicError, ClassTableRows) {
  struct Row {
    FailureClass c;
    int status;
    const char* code;
    const char* type;
    std::optional<std::uint32_t> retry;
  } rows[] = {
      {FailureClass::invalid_request, 400, "invalid_request", "invalid_request_error", {}},
      {FailureClass::unsupported_capability, 400, "unsupported_capability", "invalid_request_error", {}},
      {FailureClass::authentication, 401, "invalid_key", "authentication_error", {}},
      {FailureClass::authorization, 403, "model_not_granted", "permission_error", {}},
      {FailureClass::quota_exceeded, 429, "insufficient_quota", "insufficient_quota", 3600},
      {FailureClass::throttled, 429, "unavailable_route", "api_error", 5},
      {FailureClass::transport, 502, "all_routes_failed", "api_error", {}},
      {FailureClass::timeout, 503, "deadline_exceeded", "api_error", 2},
      {FailureClass::provider_authentication, 502, "all_routes_failed", "api_error", {}},
      {FailureClass::provider_not_found, 502, "all_routes_failed", "api_error", {}},
      {FailureClass::provider_quota, 502, "all_routes_failed", "api_error", {}},
      {FailureClass::refusal, 400, "refusal", "invalid_request_error", {}},
      {FailureClass::empty_completion, 400, "empty_completion", "invalid_request_error", {}},
      {FailureClass::malformed_response, 502, "all_routes_failed", "api_error", {}},
      {FailureClass::provider_internal, 502, "all_routes_failed", "api_error", {}},
      {FailureClass::cancelled, 499, "request_cancelled", "api_error", {}},
      {FailureClass::guardrail, 400, "content_filter", "invalid_request_error", {}},
      {FailureClass::internal, 502, "all_routes_failed", "api_error", {}},
      {FailureClass::unavailable, 503, "gateway_unavailable", "api_error", 2},
  };
  for (const auto& row : rows) {
    // The text after the semicolon stays because no provider detail is set; the next test shows it
    // being replaced when there is one.
    PublicError e = Failure::make(row.c, "msg; advice").public_error();
    EXPECT_EQ(e.status_code, row.status) << errors::name(row.c);
    EXPECT_EQ(e.code, row.code);
    EXPECT_EQ(e.error_type, row.type);
    EXPECT_EQ(e.retry_after_seconds, row.retry) << errors::name(row.c);
    EXPECT_EQ(e.message, "msg; advice");
    EXPECT_FALSE(e.known_unbilled);
    // A refusal always shows a reason and the other classes show none, so this one expectation
    // covers both directions.
    EXPECT_EQ(e.refusal_reason.has_value(), row.c == FailureClass::refusal);
  }
}

TEST(PublicError, OverridesAndMessageRules) {
  Failure owned = Failure::make(FailureClass::throttled, "key rejected");
  // Customer ownership overrides the class row: a throttled failure becomes status 400 and its
  // 60-second delay is dropped. The class still selects the code, so changing it to provider_quota
  // gives a different one.
  owned.customer_owned = true;
  owned.retry_after_seconds = 60;
  PublicError e = owned.public_error();
  EXPECT_EQ(e.status_code, 400);
  EXPECT_EQ(e.code, "provider_credential_rejected");
  EXPECT_FALSE(e.retry_after_seconds.has_value());
  owned.failure_class = FailureClass::provider_quota;
  EXPECT_EQ(owned.public_error().code, "provider_account_quota");

  // For a throttled failure the class default acts as a minimum: 3 is raised to 5, 30 is kept, and
  // a missing delay becomes 5.
  for (auto [given, shown] : {std::pair<std::optional<std::uint32_t>, std::uint32_t>{3, 5}, {30, 30}, {std::nullopt, 5}}) {
    Failure t = Failure::make(FailureClass::throttled, "t");
    t.retry_after_seconds = given;
    EXPECT_EQ(t.public_error().retry_after_seconds, shown);
  }

  Failure inv = Failure::make(FailureClass::invalid_request,
                              "provider rejected the request; verify the request fields against the model alias capabilities");
  // With a detail present, the message is cut at its semicolon, trimmed and joined to the detail
  // with a colon. The advice after the semicolon gives way to "D"; a message without a semicolon
  // is kept whole apart from its outer spaces.
  inv.provider_detail = "D";
  inv.rejected_parameter = "temperature";
  PublicError ie = inv.public_error();
  EXPECT_EQ(ie.message, "provider rejected the request: D");
  EXPECT_EQ(ie.param, "temperature");
  inv.safe_message = "  no semicolon here ";
  EXPECT_EQ(inv.public_error().message, "no semicolon here: D");

  // A refusal made through the general factory, without a reason, is still reported as
  // unspecified.
  EXPECT_EQ(Failure::make(FailureClass::refusal, "r").public_error().refusal_reason, RefusalReason::unspecified);
}

// The two layouts treat optional members differently. The JSON body nests its members under
// "error", while the payload is flat and adds the status and retry delay. Absent param and delay
// values are written as null, but the refusal reason appears only when set. The known_unbilled
// flag appears only in the payload, and only when true.
TEST(PublicError, Renderings) {
  PublicError e = PublicError::make(404, "unknown_route", "No route.", "invalid_request_error");
  EXPECT_EQ(jsonio::compact_json(e.json_body()),
            R"({"error":{"message":"No route.","type":"invalid_request_error","param":null,"code":"unknown_route"}})");
  EXPECT_EQ(errors::error_payload(e),
            R"({"status_code":404,"code":"unknown_route","message":"No route.","error_type":"invalid_request_error","param":null,"retry_after_seconds":null})");
  e.known_unbilled = true;
  e.refusal_reason = RefusalReason::recitation;
  e.param = "p";
  EXPECT_EQ(jsonio::compact_json(e.json_body()),
            R"({"error":{"message":"No route.","type":"invalid_request_error","param":"p","code":"unknown_route","refusal_reason":"recitation"}})");
  EXPECT_EQ(errors::error_payload(e),
            R"({"status_code":404,"code":"unknown_route","message":"No route.","error_type":"invalid_request_error","param":"p","retry_after_seconds":null,"known_unbilled":true,"refusal_reason":"recitation"})");
}

TEST(PublicError, ReadsControlPlaneJson) {
  // The type is left out here and falls back to invalid_request_error, while the unknown member
  // "x" is ignored.
  auto e = errors::parse_public_error(R"({"status_code":429,"code":"c","message":"m","retry_after_seconds":9,"known_unbilled":true,"x":1})");
  ASSERT_TRUE(e.has_value()) << e.error().text();
  EXPECT_EQ(e->error_type, "invalid_request_error");
  EXPECT_EQ(e->retry_after_seconds, 9u);
  EXPECT_TRUE(e->known_unbilled);
  // A missing message, a status out of range and a second value after the object are each refused.
  // The last differs from parse_error_document, which accepts trailing text.
  EXPECT_FALSE(errors::parse_public_error(R"({"status_code":429,"code":"c"})").has_value());
  EXPECT_FALSE(errors::parse_public_error(R"({"status_code":70000,"code":"c","message":"m"})").has_value());
  EXPECT_FALSE(errors::parse_public_error(R"({"status_code":400,"code":"c","message":"m"} {})").has_value());
  EXPECT_EQ(*errors::parse_public_error(R"({"status_code":400,"code":"c","message":"m","refusal_reason":"cbrn"})")->refusal_reason,
            RefusalReason::cbrn);
}

TEST(StablePublicId, PrefixAndThirtyTwoHexDigits) {
  std::string id = encode::stable_public_id("msg", "seed");
  // Three characters of prefix, one underscore and 32 hex digits make 36. The search starts at
  // index 4 because the prefix itself contains letters that are not hex digits.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id.substr(0, 4), "msg_");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(id, encode::stable_public_id("msg", "seed"));
  // SHA-256("abc") begins ba7816bf8f01cfea414140de5dae2223.
  EXPECT_EQ(encode::stable_public_id("chatcmpl", "abc"), "chatcmpl_ba7816bf8f01cfea414140de5dae2223");
}

// Codes are trimmed and lowercased, then compared whole, so a longer code such as
// insufficient_quota_x does not match, and an absent code matches nothing. Validation codes also
// accept a family name followed by a dot: value_error.missing matches, while value_errors and
// value_error_x do not.
TEST(CodePredicates, NormalizeAndMatchExactly) {
  EXPECT_TRUE(rejection_shapes::is_quota_code(" INSUFFICIENT_Quota \n"));
  EXPECT_TRUE(rejection_shapes::is_quota_code("1113"));
  EXPECT_FALSE(rejection_shapes::is_quota_code(std::nullopt));
  EXPECT_FALSE(rejection_shapes::is_quota_code("insufficient_quota_x"));
  EXPECT_TRUE(rejection_shapes::is_refusal_code("  Content_Filter"));
  EXPECT_TRUE(rejection_shapes::is_refusal_code("refusal"));
  EXPECT_FALSE(rejection_shapes::is_refusal_code(std::nullopt));
  EXPECT_TRUE(rejection_shapes::is_validation_code("value_error"));
  EXPECT_TRUE(rejection_shapes::is_validation_code("value_error.missing"));
  EXPECT_TRUE(rejection_shapes::is_validation_code("type_error.integer"));
  EXPECT_FALSE(rejection_shapes::is_validation_code("value_errors"));
  EXPECT_FALSE(rejection_shapes::is_validation_code("value_error_x"));
}

}  // namespace

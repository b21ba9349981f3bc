// The "start_attempt" argument, byte for byte, and its reply reader.

#include <string>

#include <gtest/gtest.h>

#include "waterfall/start_exchange.h"

namespace {

// The whole string is compared, so key order and spacing are part of the contract. Unset members
// are still written: current_depth and failure as null, the flags as false, attempt_ordinal as 0.
// Quotes inside raw_key come out escaped.
TEST(WaterfallStartExchange, FirstArgument) {
  waterfall::StartArgument a;
  a.request_id = "req-1";
  a.raw_key = "sk-\"x\"";
  EXPECT_EQ(waterfall::start_argument(a),
            R"({"request_id":"req-1","raw_key":"sk-\"x\"","attempt_ordinal":0,"current_depth":null,)"
            R"("throttle_backoff":false,"tool_search_round":false,"reasoning_repair":false,"failure":null})");
}

TEST(WaterfallStartExchange, ArgumentAfterAFailure) {
  errors::Failure f = errors::Failure::make(errors::FailureClass::refusal, "no");
  f.retryable_same_deployment = true;
  f.rejected_parameter = "p";
  f.refusal_reason = errors::RefusalReason::cbrn;
  f.retry_after_seconds = 7;
  f.decision_provider_rejected = true;  // never sent
  // Like decision_provider_rejected, these headers have no key in the expected text, so setting
  // both shows that they stay local.
  f.rate_limit_headers = boost::json::object{{"x-ratelimit", "1"}};
  waterfall::StartArgument a;
  a.request_id = "r";
  a.raw_key = "k";
  a.attempt_ordinal = 2;
  a.current_depth = 1;
  a.throttle_backoff = true;
  // The argument holds a pointer, so f has to outlive the start_argument call.
  a.failure = &f;
  EXPECT_EQ(waterfall::start_argument(a),
            R"({"request_id":"r","raw_key":"k","attempt_ordinal":2,"current_depth":1,)"
            R"("throttle_backoff":true,"tool_search_round":false,"reasoning_repair":false,)"
            R"("failure":{"failure_class":"refusal","safe_message":"no","retryable_same_deployment":true,)"
            R"("failover_eligible":false,"rejected_parameter":"p","provider_detail":null,)"
            R"("customer_owned":false,"refusal_reason":"cbrn","retry_after_seconds":7}})");
}

TEST(WaterfallStartExchange, ReplyReader) {
  // White space around the document is accepted, and an empty object leaves the fields at their
  // defaults.
  auto empty = waterfall::parse_start_response(" {}\r\n\t");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->attempt_id);
  EXPECT_FALSE(empty->exhausted);

  // An unknown key is skipped together with its nested value. Depth 0 is a real depth, distinct
  // from an absent one.
  auto reserved = waterfall::parse_start_response(R"({"attempt_id":"a1","route_depth":0,"extra":[1,{"x":2}]})");
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->attempt_id, "a1");
  EXPECT_EQ(reserved->route_depth, 0u);

  // The array form goes by position: attempt_id, route_depth, exhausted, failure, known_unbilled.
  // Reordering those fields in the reader would break it.
  auto positional = waterfall::parse_start_response(
      R"(["a2",3,true,{"failure_class":"throttled","safe_message":"slow","retry_after_seconds":2},true])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->attempt_id, "a2");
  EXPECT_EQ(positional->route_depth, 3u);
  EXPECT_TRUE(positional->exhausted);
  ASSERT_TRUE(positional->failure);
  EXPECT_EQ(positional->failure->failure_class, errors::FailureClass::throttled);
  EXPECT_EQ(positional->failure->retry_after_seconds, 2u);
  EXPECT_TRUE(positional->known_unbilled);

  // Null reads the same as an absent key for these optional fields.
  auto nulls = waterfall::parse_start_response(R"({"attempt_id":null,"route_depth":null,"failure":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->route_depth);

  // In order: a repeated key, text after the document, a bare string, a negative depth, a string
  // for a flag, a failure without its class, and no text.
  const char* unreadable[] = {
      R"({"attempt_id":"a","attempt_id":"b"})",
      R"({"attempt_id":"a"} x)",
      R"("a")",
      R"({"route_depth":-1})",
      R"({"exhausted":"yes"})",
      R"({"failure":{"safe_message":"m"}})",
      "",
  };
  for (const char* text : unreadable) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(waterfall::parse_start_response(text));
  }
  // The error names the expected structure, so a bare number can be told from malformed JSON.
  EXPECT_NE(waterfall::parse_start_response("7").error().message.find("struct StartResponse"), std::string::npos);
}

}  // namespace

/*
 * Checks three small JSON builders for Messages output: the error object, the usage object and the
 * delta that carries the stop reason. Each is called directly with plain values, with no encoder
 * or event list around it. Results are compared as compact text, so the order of members and the
 * absence of a member are checked along with the values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "encode_messages/errors/error_body.h"
#include "encode_messages/terminal/message_delta.h"
#include "encode_messages/usage/usage_object.h"
#include "jsonio/compact_json.h"
#include "support/event_builders.h"

namespace {

using events::Event;
using namespace testing_support;

std::string json(const boost::json::value& v) { return jsonio::compact_json(v); }

// Statuses such as 401, 404 or 429 fix the inner type whatever type the error itself carries.
// Where the status says nothing specific, invalid_request_error is kept, even at 500, and a type
// such as insufficient_quota at 402 falls back to api_error.
TEST(AnthropicErrorBody, InnerTypeByStatus) {
  struct Case {
    std::uint16_t status;
    const char* own_type;
    const char* inner;
  };
  const std::vector<Case> cases = {
      {502, "api_error", "api_error"},
      {400, "invalid_request_error", "invalid_request_error"},
      {500, "invalid_request_error", "invalid_request_error"},
      {401, "api_error", "authentication_error"},
      {403, "invalid_request_error", "permission_error"},
      {404, "api_error", "not_found_error"},
      {413, "api_error", "request_too_large"},
      {429, "insufficient_quota", "rate_limit_error"},
      {503, "api_error", "overloaded_error"},
      {402, "insufficient_quota", "api_error"},
  };
  for (const Case& c : cases) {
    auto e = errors::PublicError::make(c.status, "code", "msg", c.own_type);
    EXPECT_EQ(json(encode_messages::errors::anthropic_error_body(e)),
              std::string(R"({"type":"error","error":{"type":")") + c.inner + R"(","message":"msg"}})")
        << c.status;
  }
}

// A refusal with a known reason adds a refusal_reason member and words the reason in the message.
// A parameter name gets no member of its own and is appended to the message.
TEST(AnthropicErrorBody, RefusalReasonAndParameter) {
  auto refusal = errors::Failure::refusal(errors::RefusalReason::cyber_policy).public_error();
  EXPECT_EQ(json(encode_messages::errors::anthropic_error_body(refusal)),
            R"({"type":"error","error":{"type":"invalid_request_error","message":"provider refused the request: cybersecurity policy","refusal_reason":"cyber_policy"}})");
  auto named = errors::PublicError::make(400, "invalid_request", "bad value", "invalid_request_error");
  named.param = "max_tokens";
  // The raw string needs the delimiter j because the message ends in a bracket followed by a
  // quote, which would close a plain raw string early.
  EXPECT_EQ(json(encode_messages::errors::anthropic_error_body(named)),
            R"j({"type":"error","error":{"type":"invalid_request_error","message":"bad value (param: max_tokens)"}})j");
  // An empty parameter name counts as none, so no empty brackets are added.
  named.param = "";
  EXPECT_EQ(json(encode_messages::errors::anthropic_error_body(named)),
            R"({"type":"error","error":{"type":"invalid_request_error","message":"bad value"}})");
}

// Cache reads and cache writes are both taken out of the input count, and the result stops at
// zero: 1000 - 600 - 500 would be -100. The one-hour cache count and the reasoning tokens have no
// member in the output.
TEST(MessagesUsage, CountsAndCacheSubtraction) {
  events::Usage u;
  u.input_tokens = 1000;
  u.output_tokens = 9;
  u.cached_input_tokens = 600;
  u.cache_creation_input_tokens = 500;
  u.cache_creation_1h_input_tokens = 100;
  u.reasoning_tokens = 4;
  EXPECT_EQ(json(encode_messages::usage::messages_usage(u)),
            R"({"input_tokens":0,"cache_creation_input_tokens":500,"cache_read_input_tokens":600,"output_tokens":9})");
  // A missing output count makes the whole snapshot unusable: the known input and cache counts are
  // zeroed too, just as when there is no usage at all.
  u.output_tokens.reset();
  EXPECT_EQ(json(encode_messages::usage::messages_usage(u)),
            R"({"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0})");
  EXPECT_EQ(json(encode_messages::usage::messages_usage(std::nullopt)),
            json(encode_messages::usage::usage_object(0, 0, 0, 0)));
  EXPECT_EQ(json(encode_messages::usage::usage_object(1, 2, 3, 4)),
            R"({"input_tokens":1,"cache_creation_input_tokens":2,"cache_read_input_tokens":3,"output_tokens":4})");
}

// tool_use_seen is true in four of the five rows but changes the reason for completed alone; the
// other terminals name their own reason.
TEST(MessageDeltaBody, StopReasons) {
  struct Case {
    Event terminal;
    bool tool_use_seen;
    const char* body;
  };
  const std::vector<Case> cases = {
      {incomplete(), true, R"({"stop_reason":"max_tokens","stop_sequence":null})"},
      {completed(), true, R"({"stop_reason":"tool_use","stop_sequence":null})"},
      {completed(), false, R"({"stop_reason":"end_turn","stop_sequence":null})"},
      {paused(), true, R"({"stop_reason":"pause_turn","stop_sequence":null})"},
      {stop_sequence("\n\nHuman:"), true, R"({"stop_reason":"stop_sequence","stop_sequence":"\n\nHuman:"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json(encode_messages::terminal::message_delta_body(c.terminal, c.tool_use_seen, std::nullopt)), c.body);
  }
  // An absent result leaves the member out, as in the rows above, while a present JSON null is
  // written as null. The two must not be merged.
  EXPECT_EQ(json(encode_messages::terminal::message_delta_body(completed(), false, boost::json::value(nullptr))),
            R"({"stop_reason":"end_turn","stop_sequence":null,"safeguard_results":null})");
}

}  // namespace

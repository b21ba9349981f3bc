// Gemini generate-content streams: parts, held terminals with trailing usage,
// function calls, thoughts, images, prompt blocks, usage metadata and the
// stream-end and recovery rules of the dialect.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "dialects/gemini/frame.h"
#include "encode/public_id.h"
#include "events/simplified.h"
#include "events/usage.h"
#include "jsonio/reader.h"
#include "support/diag_capture.h"
#include "support/image_samples.h"
#include "support/normalize_run.h"

namespace {

using dialects::Dialect;
using dialects::Normalizer;
using testing_support::normalize;
using testing_support::sse_body;

// Builds one frame as text. `parts` must be a complete JSON array, and `extra` is pasted inside
// the candidate object, right after `content` closes, so it has to start with its own comma, as in
// `,"finishReason":"STOP"`. Nothing is escaped or checked here, which lets the malformed cases
// pass in parts such as `[1]`.
std::string frame(const std::string& parts, const std::string& extra = "") {
  return R"({"candidates":[{"content":{"role":"model","parts":)" + parts + "}" + extra + "}]}";
}

// Puts `usageMetadata` at the top level of a frame, beside `candidates`. It drops the last
// character and writes it again after the new member, so `{"candidates":[...]}` becomes
// `{"candidates":[...],"usageMetadata":{...}}`. The frame must therefore end in its closing brace,
// with no space or newline behind it, and must already hold one member for the comma to be valid.
std::string with_usage(const std::string& candidate_frame, const std::string& usage) {
  std::string f = candidate_frame;
  f.pop_back();
  return f + R"(,"usageMetadata":)" + usage + "}";
}

// Sends all the events as one chunk of body. Tests that need a torn body or several chunks call
// `normalize` themselves. The result is compared as exact text, so the key order and spacing in
// the expected strings matter.
std::string run(const std::vector<std::string>& datas) {
  return normalize(Dialect::gemini_generate_content, {sse_body(datas)});
}

// Closes the result object whose `events` array the expected text has just ended. Cases that
// expect a stream failure write their own ending instead.
const std::string kNoFailure = R"(,"failure":null})";

// The usage event of an answer without cache writes. With writes the JSON gains two more members
// between the cached and the reasoning counts, as the last block of the running maxima test shows,
// so this helper does not fit there.
std::string usage_event(int in, int out, int cached = 0, int reasoning = 0) {
  return R"({"kind":"usage","input_tokens":)" + std::to_string(in) + R"(,"output_tokens":)" +
         std::to_string(out) + R"(,"cached_input_tokens":)" + std::to_string(cached) +
         R"(,"reasoning_tokens":)" + std::to_string(reasoning) + "}";
}

// One row of the stream table: `datas` holds one JSON text per server-sent event, in order, and
// `expected` is the full result text, failure member included.
struct Case {
  const char* name;
  std::vector<std::string> datas;
  std::string expected;
};

// A finish reason does not end the answer at once: the terminal is held so that later frames can
// still raise the usage, while their text is dropped. In the first case the prompt count is the
// larger of 100 and 120, and the output is the largest candidate count, 7 out of 5, 3 and 7, plus
// 2 thought tokens, which gives 9. Usage comes out once, directly before the terminal.
TEST(GeminiStream, EventsAndHeldTerminals) {
  // Has to exist before the cases run, since the check after the loop covers what all of them
  // wrote.
  testing_support::DiagCapture diag;
  // Some rows differ only in small ways. A call without `args` yields `{}`, and a call that brings
  // its own id still takes the next index. A signed part is emitted whole before its text delta,
  // an unsigned thought gives the delta alone, and a signed thought without text gives the part
  // alone. A stream with no finish completes if it produced output; with none it fails, and the 4
  // prompt tokens it reported are not emitted.
  const std::vector<Case> cases = {
      {"the terminal waits for trailing usage",
       {with_usage(frame(R"([{"text":"Hel"}])"), R"({"promptTokenCount":100,"candidatesTokenCount":5})"),
        with_usage(frame(R"([{"text":"lo"}])", R"(,"finishReason":"STOP")"),
                   R"({"promptTokenCount":120,"candidatesTokenCount":3})"),
        with_usage(frame(R"([{"text":"ignored after the finish"}])"),
                   R"({"promptTokenCount":120,"candidatesTokenCount":7,"thoughtsTokenCount":2})")},
       R"({"events":[{"kind":"text_delta","text":"Hel"},{"kind":"text_delta","text":"lo"},)" +
           usage_event(120, 9, 0, 2) + R"(,{"kind":"completed"}])" + kNoFailure},
      {"max tokens ends incomplete",
       {frame(R"([{"text":"a"}])", R"(,"finishReason":"MAX_TOKENS")")},
       R"({"events":[{"kind":"text_delta","text":"a"},{"kind":"incomplete"}])" + kNoFailure},
      {"an unknown finish reason",
       {frame(R"([{"text":"a"}])", R"(,"finishReason":"MALFORMED_FUNCTION_CALL")")},
       R"({"events":[{"kind":"text_delta","text":"a"},{"kind":"failed","failure_class":"provider_internal","safe_message":"provider ended the stream unexpectedly"}])" +
           kNoFailure},
      {"function calls are numbered and complete at once",
       {frame(R"([{"functionCall":{"name":"get","args":{"city":"Oslo"}}},{"functionCall":{"id":"given","name":"now"}}])",
              R"(,"finishReason":"STOP")")},
       R"({"events":[{"kind":"tool_call_started","index":0,"call_id":"gemini-call-0","name":"get"},)"
       R"({"kind":"tool_arguments_delta","index":0,"text":"{\"city\":\"Oslo\"}"},)"
       R"({"kind":"tool_call_completed","index":0,"call_id":"gemini-call-0","name":"get","raw_arguments":"{\"city\":\"Oslo\"}"},)"
       R"({"kind":"tool_call_started","index":1,"call_id":"given","name":"now"},)"
       R"({"kind":"tool_arguments_delta","index":1,"text":"{}"},)"
       R"({"kind":"tool_call_completed","index":1,"call_id":"given","name":"now","raw_arguments":"{}"},)"
       R"({"kind":"completed"}])" + kNoFailure},
      {"thoughts: signed parts are kept whole",
       {frame(R"([{"text":"plan","thought":true,"thoughtSignature":"c2ln"},{"thought":true,"thoughtSignature":"b3Ro"},{"text":"visible","thoughtSignature":"eA=="},{"text":"more thinking","thought":true}])",
              R"(,"finishReason":"STOP")")},
       R"({"events":[{"kind":"gemini_thought_part","part":{"text":"plan","thought":true,"thoughtSignature":"c2ln"}},)"
       R"({"kind":"reasoning_text_delta","text":"plan"},)"
       R"({"kind":"gemini_thought_part","part":{"thought":true,"thoughtSignature":"b3Ro"}},)"
       R"({"kind":"gemini_thought_part","part":{"text":"visible","thoughtSignature":"eA=="}},)"
       R"({"kind":"text_delta","text":"visible"},)"
       R"({"kind":"reasoning_text_delta","text":"more thinking"},{"kind":"completed"}])" + kNoFailure},
      {"empty and null text parts add nothing",
       {frame(R"([{"text":""},{"text":null},{},{"text":"x"}])"), frame("[]", R"(,"finishReason":"STOP")")},
       R"({"events":[{"kind":"text_delta","text":"x"},{"kind":"completed"}])" + kNoFailure},
      {"a blocked prompt fails at once",
       {R"({"promptFeedback":{"blockReason":"OTHER"},"usageMetadata":{"promptTokenCount":8}})", frame(R"([{"text":"never"}])")},
       R"({"events":[)" + usage_event(8, 0) +
           R"(,{"kind":"failed","failure_class":"refusal","safe_message":"provider refused the request","refusal_reason":"unspecified"}])" +
           kNoFailure},
      {"an unspecified block reason is no block",
       {R"({"promptFeedback":{"blockReason":"BLOCK_REASON_UNSPECIFIED"}})", frame(R"([{"text":"ok"}])", R"(,"finishReason":"STOP")")},
       R"({"events":[{"kind":"text_delta","text":"ok"},{"kind":"completed"}])" + kNoFailure},
      {"output without a finish completes at the stream end",
       {with_usage(frame(R"([{"text":"a"}])"), R"({"promptTokenCount":4,"candidatesTokenCount":1})")},
       R"({"events":[{"kind":"text_delta","text":"a"},)" + usage_event(4, 1) + R"(,{"kind":"completed"}])" + kNoFailure},
      {"no output and no finish",
       {R"({"usageMetadata":{"promptTokenCount":4}})"},
       R"({"events":[],"failure":{"failure_class":"malformed_response","safe_message":"provider stream ended without a terminal event"}})"},
      {"candidates null or empty answer nothing",
       {R"({"candidates":null})", R"({"candidates":[]})", frame(R"([{"text":"z"}])", R"(,"finishReason":"STOP")")},
       R"({"events":[{"kind":"text_delta","text":"z"},{"kind":"completed"}])" + kNoFailure},
  };
  // The name is printed on a mismatch, and `EXPECT_EQ` lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(run(c.datas), c.expected) << c.name;
  // Neither the unknown finish reason nor the blocked prompt writes a diagnostic line, in contrast
  // to an error frame sent by the provider.
  EXPECT_TRUE(diag.taken().empty());
}

// The feed's own failures. Through the fixture, a fail-over eligible one
// before any output is reported as the retryable transport failure (below).
TEST(GeminiFeed, MalformedFrames) {
  testing_support::DiagCapture diag;
  // One frame that `feed` must refuse, with the exact message. `failover` defaults to true, so
  // only the rows about inline images, which expect false, spell it out.
  struct Bad {
    std::string data;
    std::string message;
    bool failover = true;
  };
  // A few rows sit on a boundary. The overflow row has two counts that are each valid,
  // 9223372036854775807 and 1, and only their sum passes the signed 64-bit maximum. `"args":null`
  // is refused although leaving `args` out is accepted. `AAAA` is well-formed base64, so that row
  // gets past the data check and fails on the decoded bytes not being an image.
  const std::vector<Bad> cases = {
      {R"({"candidates":{}})", "Gemini candidates must be an array"},
      {R"({"candidates":[{},{}]})", "Gemini stream must contain one candidate"},
      {R"({"candidates":[1]})", "Gemini candidate must be an object"},
      {R"({"candidates":[{"content":"x"}]})", "Gemini candidate content must be an object"},
      {R"({"candidates":[{"content":{}}]})", "Gemini candidate parts must be an array"},
      {frame("[1]"), "Gemini candidate part must be an object"},
      {frame(R"([{"text":5}])"), "Gemini text part must be text"},
      {frame("[]", R"(,"finishReason":1)"), "Gemini finishReason must be text"},
      {R"({"promptFeedback":[]})", "Gemini promptFeedback must be an object"},
      {R"({"promptFeedback":{"blockReason":2}})", "Gemini promptFeedback.blockReason must be text"},
      {R"({"usageMetadata":3})", "Gemini usageMetadata must be an object"},
      {R"({"usageMetadata":{"promptTokenCount":-1}})", "Gemini promptTokenCount must be a non-negative integer"},
      {R"({"usageMetadata":{"thoughtsTokenCount":1.5}})", "Gemini thoughtsTokenCount must be a non-negative integer"},
      {R"({"usageMetadata":{"cachedContentTokenCount":"7"}})",
       "Gemini cachedContentTokenCount must be a non-negative integer"},
      {R"({"usageMetadata":{"thoughtsTokenCount":9223372036854775807,"candidatesTokenCount":1}})",
       "Gemini output token total overflows a persistable count"},
      {frame(R"([{"functionCall":"f"}])"), "Gemini functionCall must be an object"},
      {frame(R"([{"functionCall":{}}])"), "Gemini functionCall name must be text"},
      {frame(R"([{"functionCall":{"name":"f","args":"x"}}])"), "Gemini functionCall args must be an object"},
      {frame(R"([{"functionCall":{"name":"f","args":null}}])"), "Gemini functionCall args must be an object"},
      {frame(R"([{"inlineData":null}])"), "Gemini image requires a media type", false},
      {frame(R"([{"inlineData":{"mimeType":"image/png"}}])"), "Gemini image requires base64 data", false},
      {frame(R"([{"inlineData":{"mimeType":"image/png","data":"AAAA"}}])"),
       "provider returned an invalid generated image", false},
      {frame(R"([{"thought":true,"thoughtSignature":")" + std::string(1'048'576, 'x') + R"("}])"),
       "provider output exceeded the gateway response limit"},
      {"[]", "provider stream event must be a JSON object"},
  };
  for (const auto& c : cases) {
    // A new normalizer for each row, so that no usage, output or failure from an earlier frame can
    // affect the next.
    Normalizer n(Dialect::gemini_generate_content, dialects::CallIds::without_request());
    // Calls `feed` directly because `run` would hide most of these messages: it reports a
    // fail-over eligible failure before output as a transport failure.
    auto got = n.feed(sse::SseEvent{std::nullopt, c.data});
    // `ASSERT_FALSE` because the lines below read `error()`, which needs a failed result. It ends
    // the whole test, so rows after an accepted frame are not tried.
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().safe_message, c.message);
    EXPECT_EQ(got.error().failure_class, errors::FailureClass::malformed_response) << c.message;
    EXPECT_EQ(got.error().failover_eligible, c.failover) << c.message;
    // The feed itself never marks these as retryable on the same deployment. That flag first
    // appears when `recover_abnormal_end` turns a failure into the transport one.
    EXPECT_FALSE(got.error().retryable_same_deployment);
  }
  // Not fail-over eligible: the fixture reports it as it stands.
  EXPECT_EQ(run({frame(R"([{"inlineData":null}])")}),
            R"({"events":[],"failure":{"failure_class":"malformed_response","safe_message":"Gemini image requires a media type"}})");
  // Fail-over eligible and before any output: the retryable transport failure.
  EXPECT_EQ(run({R"({"candidates":{}})"}),
            R"({"events":[],"failure":{"failure_class":"transport","safe_message":"provider transport failed; retry the request"}})");
  // After output: the attempt ends incomplete.
  EXPECT_EQ(run({frame(R"([{"text":"a"}])"), R"({"candidates":{}})"}),
            R"({"events":[{"kind":"text_delta","text":"a"},{"kind":"incomplete"}])" + kNoFailure);
}

// An error the provider declares is treated differently from a broken frame. After the same text
// delta, a broken frame ends the answer as `incomplete`, while this one gives a `failed` event
// with a class of its own, here `throttled`. The client sees only the fixed safe message; the
// provider's wording goes to the diagnostics.
TEST(GeminiFeed, ProviderErrorFrame) {
  testing_support::DiagCapture diag;
  EXPECT_EQ(run({frame(R"([{"text":"a"}])"),
                 R"({"error":{"code":429,"message":"Resource has been exhausted (e.g. check quota).","status":"RESOURCE_EXHAUSTED"}})"}),
            R"({"events":[{"kind":"text_delta","text":"a"},{"kind":"failed","failure_class":"throttled",)"
            R"("safe_message":"provider throttled the request; retry after the delay in the Retry-After header"}])" +
                kNoFailure);
  auto lines = diag.taken();
  // Guards the access to `lines[0]` and also proves that the failure is logged exactly once.
  ASSERT_EQ(lines.size(), 1u);
  // The detail is the provider's `status`, a colon and a space, then its `message`. The numeric
  // `code` is not repeated in the line.
  EXPECT_EQ(lines[0],
            "tes-gateway-native: {\"event\":\"provider_declared_failure\",\"dialect\":\"gemini_generate_content\","
            "\"detail\":\"RESOURCE_EXHAUSTED: Resource has been exhausted (e.g. check quota).\"}\n");
}

// The image passes through with its base64 text unchanged, behind a `data:` prefix built from the
// part's media type. A real PNG is needed, since bytes that are no image are refused.
TEST(GeminiStream, InlineImages) {
  const std::string png = common::base64_encode(testing_support::sample_png(3, 2, false));
  EXPECT_EQ(run({frame(R"([{"inlineData":{"mimeType":"image/png","data":")" + png + R"("}}])",
                       R"(,"finishReason":"STOP")")}),
            R"({"events":[{"kind":"image","url":"data:image/png;base64,)" + png +
                R"("},{"kind":"completed"}])" + kNoFailure);
}

TEST(GeminiStream, AbnormalEnds) {
  testing_support::DiagCapture diag;
  // A body cut inside its last event: the final frame is not JSON.
  const std::string cut = "data: {\"candidates\":[";
  // The first event is complete and the cut one follows it in the same chunk. Output has already
  // gone out, so the answer cannot be retried: it ends as `incomplete`, and the usage seen so far
  // (2 in, 1 out) is still reported before that.
  EXPECT_EQ(normalize(Dialect::gemini_generate_content,
                      {sse_body({with_usage(frame(R"([{"text":"a"}])"), R"({"promptTokenCount":2,"candidatesTokenCount":1})")}) + cut}),
            R"({"events":[{"kind":"text_delta","text":"a"},)" + usage_event(2, 1) +
                R"(,{"kind":"incomplete"}])" + kNoFailure);
  // The same cut with nothing before it. No output has reached the client, so the failure can be
  // reported as one to retry.
  EXPECT_EQ(normalize(Dialect::gemini_generate_content, {cut}),
            R"({"events":[],"failure":{"failure_class":"transport","safe_message":"provider transport failed; retry the request"}})");
  // A decoding failure before any output becomes the retryable transport failure too.
  EXPECT_EQ(normalize(Dialect::gemini_generate_content, {"data: \xFF\n\n"}),
            R"({"events":[],"failure":{"failure_class":"transport","safe_message":"provider transport failed; retry the request"}})");
  // With a held terminal the failure is dropped and the terminal released.
  EXPECT_EQ(normalize(Dialect::gemini_generate_content,
                      {sse_body({frame(R"([{"text":"a"}])", R"(,"finishReason":"STOP")")}), "data: \xFF\n\n"}),
            R"({"events":[{"kind":"text_delta","text":"a"},{"kind":"completed"}])" + kNoFailure);
}

// Calls the recovery step directly, on normalizers that have produced no output, with one block
// for each rule. The first two rules return the failure as it came, the third rewrites it, and the
// last block shows that the rewriting does not apply to another dialect.
TEST(GeminiRecovery, RulesInOrder) {
  auto malformed = [] { return dialects::malformed("x"); };
  {
    Normalizer n(Dialect::gemini_generate_content, dialects::CallIds::without_request());
    // The response limit has to be tested before the general rule. In the table above the failure
    // with this message is fail-over eligible, so without its own rule it would be rewritten as a
    // transport failure and lose its message.
    auto r = n.recover_abnormal_end(dialects::response_limit_failure());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().safe_message, "provider output exceeded the gateway response limit");
  }
  {
    Normalizer n(Dialect::gemini_generate_content, dialects::CallIds::without_request());
    errors::Failure f = malformed();
    // Cleared by hand so that this block reaches the rule for failures that are not fail-over
    // eligible. The comparison below covers the whole failure, not just its message.
    f.failover_eligible = false;
    auto r = n.recover_abnormal_end(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), f);
  }
  {
    Normalizer n(Dialect::gemini_generate_content, dialects::CallIds::without_request());
    // A class other than `transport`, so that the change of class can be seen.
    errors::Failure f = errors::Failure::make(errors::FailureClass::timeout, "slow");
    f.provider_detail = "stream timed out";
    auto r = n.recover_abnormal_end(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().failure_class, errors::FailureClass::transport);
    EXPECT_TRUE(r.error().retryable_same_deployment);
    EXPECT_TRUE(r.error().failover_eligible);
    // The class and the flags are replaced, but the provider detail is carried over, so the
    // original cause is not lost.
    EXPECT_EQ(r.error().provider_detail, "stream timed out");
  }
  {
    // The same call for `openai_compatible`, also without output, must hand back an equal failure.
    Normalizer n(Dialect::openai_compatible, dialects::CallIds::without_request());
    errors::Failure f = errors::Failure::make(errors::FailureClass::transport, "t");
    auto r = n.recover_abnormal_end(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), f);
  }
}

// The reader is lenient where the feed is strict: a `blockReason` that is not text, or a
// `promptFeedback` that is not an object, simply gives no reason here, while `feed` refuses the
// same input as malformed.
TEST(GeminiFeed, BlockReasonReader) {
  auto reason = [](const char* text) {
    // The parse result is dereferenced unchecked, so every text passed in must be valid JSON with
    // an object at the top.
    return dialects::gemini::gemini_block_reason(jsonio::parse(text)->as_object());
  };
  EXPECT_EQ(reason(R"({"promptFeedback":{"blockReason":"SAFETY"}})"), "SAFETY");
  EXPECT_EQ(reason(R"({"promptFeedback":{"blockReason":3}})"), std::nullopt);
  EXPECT_EQ(reason(R"({"promptFeedback":[]})"), std::nullopt);
  EXPECT_EQ(reason(R"({})"), std::nullopt);
}

// The number is taken before the arguments are checked. The first call fails on its `args` but has
// used up 0, so the next one becomes `gemini-call-1`. Code that reuses the number after a failure
// would break this test.
TEST(GeminiToolEvents, IndexIsSpentEvenWhenTheCallFails) {
  Normalizer n(Dialect::gemini_generate_content, dialects::CallIds::without_request());
  // Takes the value of `functionCall` itself, not a part or a frame around it.
  auto bad = n.gemini_tool_events(*jsonio::parse(R"({"name":"f","args":"x"})"));
  ASSERT_FALSE(bad);
  // An empty `id` counts as none, so an id is made for it.
  auto ok = n.gemini_tool_events(*jsonio::parse(R"({"name":"f","id":""})"));
  ASSERT_TRUE(ok);
  // The start event comes first in the list and already carries the call id.
  EXPECT_EQ(events::simplified_event(ok->front()).at("call_id").as_string(), "gemini-call-1");
}

// The call ids of one answer: two calls of one frame, then a third call in a
// frame of its own.
std::vector<std::string> call_ids_of(dialects::CallIds ids, const std::string& first, const std::string& second,
                                     const std::string& third) {
  // One normalizer serves both frames, because the call number has to run on from the first frame
  // to the second. `ids` is a by-value parameter, so moving from it leaves the caller's table
  // untouched.
  Normalizer n(Dialect::gemini_generate_content, std::move(ids));
  std::vector<std::string> out;
  for (const std::string& parts : {"[" + first + "," + second + "]", "[" + third + "]"}) {
    auto events = n.feed(sse::SseEvent{std::nullopt, frame(parts)});
    // On a failure the message becomes the only element, so the comparison in the test fails and
    // shows the reason.
    if (!events) return {events.error().safe_message};
    for (const auto& e : *events) {
      // Only the start events are collected. The completion event repeats the same id, and taking
      // both would list every call twice.
      if (const auto* started = e.get_if<events::Event::ToolCallStarted>()) out.push_back(started->call_id);
    }
  }
  return out;
}

TEST(GeminiToolEvents, IdsMadeForARequestCarryItsDigestAndTheCallsNumber) {
  // The three forms a call can take: no `id` member, an empty one, and one chosen by the provider.
  // The first two must lead to the same kind of made id.
  const std::string anonymous = R"({"functionCall":{"name":"f"}})";
  const std::string empty_id = R"({"functionCall":{"name":"f","id":""}})";
  const std::string given = R"({"functionCall":{"name":"f","id":"call-from-gemini"}})";
  // Hides the `Case` of the stream tests inside this test. `first`, `second` and `third` are
  // single parts, which `call_ids_of` wraps into arrays.
  struct Case {
    dialects::CallIds ids;
    std::string first, second, third;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      // The digest is the SHA-256 of the request id, as in its message ids.
      {dialects::CallIds::of_request("req-1", 0), anonymous, anonymous, anonymous,
       {"gemini-call-9456bdfa12ea7695-0", "gemini-call-9456bdfa12ea7695-1", "gemini-call-9456bdfa12ea7695-2"}},
      {dialects::CallIds::of_request("req-2", 0), anonymous, anonymous, anonymous,
       {"gemini-call-a697f8b99a46c846-0", "gemini-call-a697f8b99a46c846-1", "gemini-call-a697f8b99a46c846-2"}},
      // An id the provider sent is kept, and still counts as a call.
      {dialects::CallIds::of_request("req-1", 0), given, empty_id, anonymous,
       {"call-from-gemini", "gemini-call-9456bdfa12ea7695-1", "gemini-call-9456bdfa12ea7695-2"}},
      // A dial after a tool-search round: a digest of its own, numbered
      // from zero again.
      {dialects::CallIds::of_request("req-1", 1), anonymous, anonymous, anonymous,
       {"gemini-call-7c4c72a39d43be02-0", "gemini-call-7c4c72a39d43be02-1", "gemini-call-7c4c72a39d43be02-2"}},
      // With no request (the fixtures), the number alone.
      {dialects::CallIds::without_request(), anonymous, given, anonymous,
       {"gemini-call-0", "call-from-gemini", "gemini-call-2"}},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the first expected id identifies the one that failed.
    EXPECT_EQ(call_ids_of(c.ids, c.first, c.second, c.third), c.expected) << c.expected.front();
  }
  // Ties the call ids to the message ids: the 16 characters after the first four of the message id
  // for `req-1` are the same digest the cases above expect.
  EXPECT_EQ(encode::stable_public_id("msg", "req-1").substr(4, 16), "9456bdfa12ea7695");
  // The longest id fits the 40 characters clients hold tool-call ids to.
  const std::string longest = dialects::CallIds::of_request("req-1", 0).gemini(4'294'967'295u);
  // The number is the largest unsigned 32-bit value, with ten digits. The length is 12 for
  // `gemini-call-`, 16 for the digest, 1 for the dash and 10 for the number, 39 in all. A longer
  // prefix or digest has room for just one more character.
  EXPECT_EQ(longest, "gemini-call-9456bdfa12ea7695-4294967295");
  EXPECT_LE(longest.size(), 40u);
}

// Feeds usage-only frames and returns the normalizer's usage as JSON.
std::string usage_after(Normalizer& n, const std::vector<std::string>& metadata) {
  // The normalizer is passed by reference and keeps its state, so a test can call this twice and
  // continue the same stream.
  for (const auto& m : metadata) {
    auto got = n.feed(sse::SseEvent{std::nullopt, R"({"usageMetadata":)" + m + "}"});
    // A refused frame returns its message in place of the JSON, which then shows up in the failed
    // comparison.
    if (!got) return got.error().safe_message;
  }
  // Before any usage is known this prints `null`, which one of the blocks below relies on.
  return jsonio::compact_json(events::to_json(n.usage()));
}

TEST(GeminiUsage, RunningMaximaAndPendingCachedCounts) {
  {
    Normalizer n(Dialect::gemini_generate_content, dialects::CallIds::without_request());
    // Each count keeps its own maximum: the prompt rises from 100 to 120, while the output stays
    // at 5 although the later frame says 3.
    EXPECT_EQ(usage_after(n, {R"({"promptTokenCount":100,"candidatesTokenCount":5})",
                              R"({"promptTokenCount":120,"candidatesTokenCount":3})"}),
              R"({"input_tokens":120,"output_tokens":5,"cached_input_tokens":0,"reasoning_tokens":0})");
  }
  {
    Normalizer n(Dialect::gemini_generate_content, dialects::CallIds::without_request());
    // A cached count above the prompt count of its frame cannot be right yet, so it is set aside.
    // The prompt count of that frame waits with it: the input stays at 200, not 300.
    EXPECT_EQ(usage_after(n, {R"({"promptTokenCount":200})",
                              R"({"promptTokenCount":300,"cachedContentTokenCount":500})"}),
              R"({"input_tokens":200,"output_tokens":0,"cached_input_tokens":0,"reasoning_tokens":0})");
    // A prompt count of 600 covers the pending 500, so both appear now, though this frame names no
    // cached count.
    EXPECT_EQ(usage_after(n, {R"({"promptTokenCount":600})"}),
              R"({"input_tokens":600,"output_tokens":0,"cached_input_tokens":500,"reasoning_tokens":0})");
  }
  {
    Normalizer n(Dialect::gemini_generate_content, dialects::CallIds::without_request());
    // Output alone is enough for a usage record; the input is then reported as 0.
    EXPECT_EQ(usage_after(n, {R"({"candidatesTokenCount":2})"}),
              R"({"input_tokens":0,"output_tokens":2,"cached_input_tokens":0,"reasoning_tokens":0})");
  }
  {
    Normalizer n(Dialect::gemini_generate_content, dialects::CallIds::without_request());
    // A cached count with no prompt count to cover it stays pending and does not create a usage
    // record.
    EXPECT_EQ(usage_after(n, {R"({"cachedContentTokenCount":50})"}), "null");
  }
  {
    Normalizer n(Dialect::gemini_generate_content, dialects::CallIds::without_request());
    // The provider's cached count includes the tokens this request wrote to the cache. Of the 1500
    // reported, 1000 are taken as written and the other 500 as read, while the input total stays
    // at 2000.
    n.set_gemini_explicit_cache_write(1000);
    EXPECT_EQ(usage_after(n, {R"({"promptTokenCount":2000,"cachedContentTokenCount":1500})"}),
              R"({"input_tokens":2000,"output_tokens":0,"cached_input_tokens":500,)"
              R"("cache_creation_input_tokens":1000,"cache_creation_1h_input_tokens":0,"reasoning_tokens":0})");
    // Tells readers of the usage that the cached figure the provider gave contained the writes.
    EXPECT_TRUE(n.usage()->cached_includes_writes);
  }
}

// Works on the state object directly, because filling the set through frames would take thousands
// of feeds. The second argument is a floor: only pending counts above it use up room.
TEST(GeminiUsage, PendingCachedCountsAreBounded) {
  dialects::gemini::usage::StreamState s;
  // Inserts 101 to 4196, which are 4096 different values, all above the floor of 100. The set is
  // then exactly full for that floor.
  for (std::uint64_t v = 1; v <= 4096; ++v) s.pending_cached.insert(100 + v);
  // A new value above the floor finds no room. Raising the floor by one, as in the last check,
  // frees the place of 101 and the same value is accepted.
  EXPECT_FALSE(s.reserve_pending_cache(99999, 100));
  EXPECT_EQ(s.reserve_pending_cache(99999, 100).error().safe_message,
            "Gemini pending cache counts exceeded the size limit");
  EXPECT_TRUE(s.reserve_pending_cache(150, 100));  // already pending
  EXPECT_TRUE(s.reserve_pending_cache(50, 100));   // not above the floor
  EXPECT_TRUE(s.reserve_pending_cache(99999, 101));  // only 4095 lie above 101
}

// Chunk borders can fall anywhere, even inside the two-byte UTF-8 characters `ü` and `ß`, inside a
// JSON escape or between the line breaks that end an event. None of this may change the result.
// The body mixes text, a call, a held finish and a last frame with usage only, so a border can
// also separate the finish from the usage that follows it.
TEST(GeminiStream, EverySplitOfTheBodyGivesTheSameResult) {
  const std::string body =
      sse_body({with_usage(frame(R"([{"text":"Grüß "}])"), R"({"promptTokenCount":7,"candidatesTokenCount":2})"),
                frame(R"([{"functionCall":{"name":"f","args":{"a":[1,2]}}}])"),
                with_usage(frame(R"([{"text":"!"}])", R"(,"finishReason":"STOP")"),
                           R"({"promptTokenCount":7,"candidatesTokenCount":4})"),
                R"({"usageMetadata":{"promptTokenCount":7,"candidatesTokenCount":5}})"});
  // Filled in by the helper when a split gives another result than the whole body, so an empty
  // string means that none did.
  std::string mismatch;
  const std::string whole =
      testing_support::normalize_every_split(Dialect::gemini_generate_content, body, &mismatch);
  EXPECT_EQ(mismatch, "");
  // Also pins the order of events, with the call between the two texts. The output count is 5, the
  // largest of 2, 4 and 5, and the last of these arrives after the finish.
  EXPECT_EQ(whole, R"({"events":[{"kind":"text_delta","text":"Grüß "},)"
                   R"({"kind":"tool_call_started","index":0,"call_id":"gemini-call-0","name":"f"},)"
                   R"({"kind":"tool_arguments_delta","index":0,"text":"{\"a\":[1,2]}"},)"
                   R"({"kind":"tool_call_completed","index":0,"call_id":"gemini-call-0","name":"f","raw_arguments":"{\"a\":[1,2]}"},)"
                   R"({"kind":"text_delta","text":"!"},)" + usage_event(7, 5) + R"(,{"kind":"completed"}])" + kNoFailure);
}

}  // namespace

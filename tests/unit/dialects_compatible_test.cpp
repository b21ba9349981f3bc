// OpenAI-compatible chat-chunk streams, end to end through the frame decoder
// and the normalizer: tables of chunks and the exact events and failure.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "dialects/openai/compatible/frame.h"
#include "jsonio/reader.h"
#include "events/simplified.h"
#include "support/diag_capture.h"
#include "support/image_samples.h"
#include "support/normalize_run.h"

namespace {

using dialects::Dialect;
using testing_support::normalize;
using testing_support::sse;
using testing_support::sse_body;

// Both arguments are raw JSON. A finish reason has to bring its own quotes, as in R"("stop")",
// while the default is the bare literal null.
std::string chunk(const std::string& delta, const std::string& finish = "null") {
  return R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":)" + delta +
         R"(,"finish_reason":)" + finish + "}]}";
}

// Sends all the frames as one body through a fresh normalizer and returns events and failure as
// one JSON string. An empty list gives a stream without frames.
std::string run(const std::vector<std::string>& datas) {
  return normalize(Dialect::openai_compatible, {sse_body(datas)});
}

// Closes the outer object that the expected strings leave open. It says that the feed itself did
// not fail; the events before it may still end with a failed one.
const std::string kNoFailure = R"(,"failure":null})";

// One row of the two tables below: the frames to send and the complete JSON that run() must
// return. The name is printed when a row does not match.
struct Case {
  const char* name;
  std::vector<std::string> datas;
  std::string expected;
};

// The results are compared as whole strings, so the order of events and of the fields within an
// event counts as well as the values. The rows cover streams closed by "[DONE]" and streams that
// simply end.
TEST(CompatibleStream, EventsAndTerminals) {
  testing_support::DiagCapture diag;
  // The choices array is empty, as in a usage frame that trails the finish reason. The total is
  // not carried into the event, and the counts the provider leaves out become null.
  const std::string usage =
      R"({"id":"c1","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12}})";
  // In the first row usage still comes before completed, so a finish reason does not close the
  // stream at once. Arguments that arrive before the name are buffered: {"a" and :1} go out as the
  // single delta {"a":1} after the start event. An announced call with no arguments gets "{}" both
  // as a delta and as raw_arguments. When a delta has both reasoning fields, reasoning_content
  // wins. A cut call gets no completed event, and even finish reason stop then ends as incomplete.
  const std::vector<Case> cases = {
      {"text, usage after the finish, done",
       {chunk(R"({"role":"assistant","content":""})"), chunk(R"({"content":"Hel"})"),
        chunk(R"({"content":"lo"})"), chunk("{}", R"("stop")"), usage, "[DONE]"},
       R"({"events":[{"kind":"text_delta","text":"Hel"},{"kind":"text_delta","text":"lo"},)"
       R"({"kind":"usage","input_tokens":10,"output_tokens":2,"cached_input_tokens":null,"reasoning_tokens":null},)"
       R"({"kind":"completed"}])" + kNoFailure},
      {"tool call streamed in pieces",
       {chunk(R"({"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"get","arguments":""}}]})"),
        chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":"}}]})"),
        chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"Oslo\"}"}}]})"),
        chunk("{}", R"("tool_calls")"), "[DONE]"},
       R"({"events":[{"kind":"tool_call_started","index":0,"call_id":"call_a","name":"get"},)"
       R"({"kind":"tool_arguments_delta","index":0,"text":""},)"
       R"({"kind":"tool_arguments_delta","index":0,"text":"{\"city\":"},)"
       R"({"kind":"tool_arguments_delta","index":0,"text":"\"Oslo\"}"},)"
       R"({"kind":"tool_call_completed","index":0,"call_id":"call_a","name":"get","raw_arguments":"{\"city\":\"Oslo\"}"},)"
       R"({"kind":"completed"}])" + kNoFailure},
      {"arguments before the name wait for it",
       {chunk(R"({"tool_calls":[{"index":2,"id":"call_b","function":{"arguments":"{\"a\""}}]})"),
        chunk(R"({"tool_calls":[{"index":2,"function":{"arguments":":1}"}}]})"),
        chunk(R"({"tool_calls":[{"index":2,"id":"call_b","function":{"name":"f"}}]})"), "[DONE]"},
       R"({"events":[{"kind":"tool_call_started","index":2,"call_id":"call_b","name":"f"},)"
       R"({"kind":"tool_arguments_delta","index":2,"text":"{\"a\":1}"},)"
       R"({"kind":"tool_call_completed","index":2,"call_id":"call_b","name":"f","raw_arguments":"{\"a\":1}"},)"
       R"({"kind":"completed"}])" + kNoFailure},
      {"announced call without arguments completes with {}",
       {chunk(R"({"tool_calls":[{"index":0,"id":"call_c","function":{"name":"now"}}]})"), "[DONE]"},
       R"({"events":[{"kind":"tool_call_started","index":0,"call_id":"call_c","name":"now"},)"
       R"({"kind":"tool_arguments_delta","index":0,"text":"{}"},)"
       R"({"kind":"tool_call_completed","index":0,"call_id":"call_c","name":"now","raw_arguments":"{}"},)"
       R"({"kind":"completed"}])" + kNoFailure},
      {"length finishes tools as truncated and ends incomplete",
       {chunk(R"({"tool_calls":[{"index":0,"id":"call_d","function":{"name":"f","arguments":"{\"a\":"}}]})"),
        chunk("{}", R"("length")"), "[DONE]"},
       R"({"events":[{"kind":"tool_call_started","index":0,"call_id":"call_d","name":"f"},)"
       R"({"kind":"tool_arguments_delta","index":0,"text":"{\"a\":"},{"kind":"incomplete"}])" + kNoFailure},
      {"stop with arguments cut mid-object drops the call and ends incomplete",
       {chunk(R"({"tool_calls":[{"index":0,"id":"call_e","function":{"name":"f","arguments":"{\"a\":[1"}}]})"),
        chunk("{}", R"("stop")"), "[DONE]"},
       R"({"events":[{"kind":"tool_call_started","index":0,"call_id":"call_e","name":"f"},)"
       R"({"kind":"tool_arguments_delta","index":0,"text":"{\"a\":[1"},{"kind":"incomplete"}])" + kNoFailure},
      {"refusal text then done without a finish reason",
       {chunk(R"({"refusal":"I can't"})"), "[DONE]"},
       R"({"events":[{"kind":"refusal_delta","text":"I can't"},)"
       R"({"kind":"failed","failure_class":"refusal","safe_message":"provider refused the request","refusal_reason":"unspecified"}])" +
           kNoFailure},
      {"an empty refusal still counts",
       {chunk(R"({"refusal":""})"), chunk("{}", R"("stop")"), "[DONE]"},
       R"({"events":[{"kind":"refusal_delta","text":""},)"
       R"({"kind":"failed","failure_class":"refusal","safe_message":"provider refused the request","refusal_reason":"unspecified"}])" +
           kNoFailure},
      {"reasoning content and content parts",
       {chunk(R"({"reasoning_content":"think"})"), chunk(R"({"reasoning":"ignored when content is given","reasoning_content":"more"})"),
        chunk(R"({"content":[{"type":"text","text":"a"},{"type":"image_url"},{"type":"thinking","thinking":[{"type":"text","text":"t"},{"type":"other"}]},{"type":"thinking","thinking":null},{"type":"text","text":""}]})"),
        chunk(R"({"reasoning":"r"})", R"("stop")"), "[DONE]"},
       R"({"events":[{"kind":"reasoning_text_delta","text":"think"},{"kind":"reasoning_text_delta","text":"more"},)"
       R"({"kind":"text_delta","text":"a"},{"kind":"reasoning_text_delta","text":"t"},)"
       R"({"kind":"reasoning_text_delta","text":"r"},{"kind":"completed"}])" + kNoFailure},
      {"metadata frames and empty choices answer nothing",
       {R"({"id":"x","object":"chat.completion.chunk","choices":[]})", R"({"id":"x","object":"y"})",
        R"({})", chunk(R"({"content":"k"})"), "[DONE]"},
       R"({"events":[{"kind":"text_delta","text":"k"},{"kind":"completed"}])" + kNoFailure},
      {"frames after the terminal are never read",
       {chunk(R"({"content":"k"})"), "[DONE]", "not json at all"},
       R"({"events":[{"kind":"text_delta","text":"k"},{"kind":"completed"}])" + kNoFailure},
      {"no frames at all",
       {},
       R"({"events":[],"failure":{"failure_class":"malformed_response","safe_message":"provider stream ended without a terminal event"}})"},
      {"reasoning text and usage are no output",
       {chunk(R"({"reasoning_content":"hmm"})"), R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1}})"},
       R"({"events":[{"kind":"reasoning_text_delta","text":"hmm"}],"failure":{"failure_class":"malformed_response",)"
       R"("safe_message":"provider stream ended without a terminal event"}})"},
      {"a finish reason alone yields no events before the end",
       {chunk("{}", R"("stop")")},
       R"({"events":[{"kind":"completed"}])" + kNoFailure},
  };
  // EXPECT keeps the loop going after a mismatch, so one run reports all the failing rows by name.
  for (const auto& c : cases) EXPECT_EQ(run(c.datas), c.expected) << c.name;
}

// Each row breaks one rule of the chunk format and must end in a malformed_response with the exact
// message. Events already sent before the bad frame stay in the result.
TEST(CompatibleStream, MalformedFrames) {
  testing_support::DiagCapture diag;
  // The message is pasted between quotes without escaping, so it must not contain a quote or a
  // backslash. The events argument is a JSON array, "[]" when nothing came out first.
  auto failure = [](const std::string& events, const std::string& message) {
    return R"({"events":)" + events +
           R"(,"failure":{"failure_class":"malformed_response","safe_message":")" + message + "\"}}";
  };
  // The frame keys in the message are listed in sorted order, not in the order sent: id, object,
  // delta, choices becomes choices, delta, id, object. After eight keys an ellipsis replaces the
  // rest, which hides text in the second row, and a key such as "a b" is shown as non-identifier.
  // The index 4294967296 is 2^32, one more than 32 bits can hold. In the two rows about a changed
  // id or name, the start event was already out and is kept.
  const std::vector<Case> cases = {
      {"choices null beside a delta",
       {R"({"id":"x","object":"y","delta":{},"choices":null})"},
       failure("[]", "OpenAI-compatible choices must be an array (frame keys: choices, delta, id, object)")},
      {"nine keys are cut at eight",
       {R"({"k1":1,"k2":1,"k3":1,"k4":1,"k5":1,"k6":1,"k7":1,"k8":1,"text":1})"},
       failure("[]", "OpenAI-compatible choices must be an array (frame keys: k1, k2, k3, k4, k5, k6, k7, k8, \xE2\x80\xA6)")},
      {"keys that are not identifiers",
       {R"({"a b":1,"content":"x","choices":5})"},
       failure("[]", "OpenAI-compatible choices must be an array (frame keys: choices, content, non-identifier)")},
      {"two choices", {R"({"choices":[{},{}]})"}, failure("[]", "OpenAI-compatible stream must contain one choice")},
      {"choice not an object", {R"({"choices":[7]})"}, failure("[]", "OpenAI-compatible choice must be an object")},
      {"delta missing", {R"({"choices":[{"index":0}]})"}, failure("[]", "OpenAI-compatible delta must be an object")},
      {"usage not an object", {R"({"choices":[],"usage":[1]})"}, failure("[]", "OpenAI-compatible usage must be an object")},
      {"tool_calls not an array", {chunk(R"({"tool_calls":{}})")}, failure("[]", "OpenAI-compatible tool_calls must be an array")},
      {"tool call not an object", {chunk(R"({"tool_calls":[1]})")}, failure("[]", "OpenAI-compatible tool call must be an object")},
      {"tool index missing", {chunk(R"({"tool_calls":[{"function":{}}]})")},
       failure("[]", "OpenAI-compatible tool index must be a non-negative integer")},
      {"tool index negative", {chunk(R"({"tool_calls":[{"index":-1,"function":{}}]})")},
       failure("[]", "OpenAI-compatible tool index must be a non-negative integer")},
      {"tool index above 32 bits", {chunk(R"({"tool_calls":[{"index":4294967296,"id":"a","function":{"name":"f"}}]})")},
       failure("[]", "OpenAI-compatible tool index exceeds the supported range")},
      {"function missing", {chunk(R"({"tool_calls":[{"index":0}]})")},
       failure("[]", "OpenAI-compatible tool function must be an object")},
      {"id not text", {chunk(R"({"tool_calls":[{"index":0,"id":5,"function":{}}]})")},
       failure("[]", "OpenAI-compatible tool ID must be text")},
      {"name not text", {chunk(R"({"tool_calls":[{"index":0,"function":{"name":[]}}]})")},
       failure("[]", "OpenAI-compatible tool name must be text")},
      {"arguments not text", {chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"arguments":{}}}]})")},
       failure("[]", "OpenAI-compatible argument delta must be text")},
      {"a provider id changes",
       {chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f"}}]})"),
        chunk(R"({"tool_calls":[{"index":0,"id":"b","function":{}}]})")},
       failure(R"([{"kind":"tool_call_started","index":0,"call_id":"a","name":"f"}])",
               "OpenAI-compatible stream changed a tool-call ID")},
      {"the name changes",
       {chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f"}}]})"),
        chunk(R"({"tool_calls":[{"index":0,"function":{"name":"g"}}]})")},
       failure(R"([{"kind":"tool_call_started","index":0,"call_id":"a","name":"f"}])",
               "OpenAI-compatible stream changed a tool-call name")},
      {"content part not an object", {chunk(R"({"content":[1]})")},
       failure("[]", "OpenAI-compatible content part must be an object")},
      {"thinking of the wrong kind", {chunk(R"({"content":[{"type":"thinking","thinking":5}]})")},
       failure("[]", "OpenAI-compatible thinking part must be text or an array")},
      {"thinking element not an object", {chunk(R"({"content":[{"type":"thinking","thinking":[1]}]})")},
       failure("[]", "OpenAI-compatible thinking part must be an object")},
      {"text part not text", {chunk(R"({"content":[{"type":"text","text":1}]})")},
       failure("[]", "OpenAI-compatible text part must be text")},
  };
  // The table holds full results including the failure, so these rows need no separate check of
  // the class.
  for (const auto& c : cases) EXPECT_EQ(run(c.datas), c.expected) << c.name;

  // "[DONE]" with spaces is JSON to parse, and fails.
  const std::string spaced = run({" [DONE] "});
  // The parser's own text follows this prefix, so the test searches for it instead of comparing
  // the whole result.
  EXPECT_NE(spaced.find("provider stream event is not valid JSON: "), std::string::npos) << spaced;
}

// An error body sent as a frame is a valid end of the stream: it becomes a failed event, and the
// failure field stays null.
TEST(CompatibleStream, ProviderErrorFramesEndTheStream) {
  testing_support::DiagCapture diag;
  // The text before the error is kept. The third entry is not JSON and would cause a parse failure
  // if it were read, so its silence shows that reading stopped.
  EXPECT_EQ(run({chunk(R"({"content":"a"})"),
                 R"({"error":{"message":"Rate limit reached for requests","type":"requests","code":"rate_limit_exceeded"}})",
                 "frames after the failed event are never read"}),
            R"({"events":[{"kind":"text_delta","text":"a"},{"kind":"failed","failure_class":"throttled",)"
            R"("safe_message":"provider throttled the request; retry after the delay in the Retry-After header"}])" +
                kNoFailure);
  // An aggregator's generic message relays the provider's own one.
  const std::string relayed = run({
      R"({"error":{"message":"Provider returned error","code":400,"metadata":{"raw":"{\"error\":{\"message\":\"Input violates our content policy\"}}","provider_name":"Acme"}}})",
  });
  // metadata.raw is a string that itself holds JSON. The refusal class follows from the message
  // inside it, as the outer message and the code 400 say nothing about content policy.
  EXPECT_NE(relayed.find(R"("failure_class":"refusal")"), std::string::npos) << relayed;
  // A frame without choices that is no error body is a metadata frame.
  EXPECT_EQ(run({R"({"id":"x","usage":null})", chunk(R"({"content":"b"})"), "[DONE]"}),
            R"({"events":[{"kind":"text_delta","text":"b"},{"kind":"completed"}])" + kNoFailure);
}

// Covers the three ways to treat logprobs: ignore them, emit them as events, or hand them to a
// retention object. The mode also decides whether a choice index other than 0 is accepted.
TEST(CompatibleStream, LogprobsByMode) {
  // The choice holds text and logprobs together, so the test can also see which of the two comes
  // out first.
  const std::string with_logprobs =
      R"({"choices":[{"index":0,"delta":{"content":"Hi"},"logprobs":{"content":[{"token":"Hi","logprob":-0.5,"bytes":[72,105],"top_logprobs":[]}],"refusal":null}}]})";
  // This chunk has no logprobs, so a mode that refuses it does so because of the index alone.
  const std::string index_one = R"({"choices":[{"index":1,"delta":{"content":"x"}}]})";
  // Feeds frames straight to the normalizer, without the SSE decoder and without signalling the
  // end, so no terminal event is expected. It takes the normalizer by reference so that state
  // carries over between frames.
  auto feed_all = [](dialects::Normalizer& n, const std::vector<std::string>& datas) {
    std::string out;
    for (const auto& d : datas) {
      auto got = n.feed(sse::SseEvent{std::nullopt, d});
      // The first error replaces the text gathered so far, so the events of earlier frames are not
      // part of a failure result.
      if (!got) return "failure: " + got.error().safe_message;
      for (const auto& e : *got) out += jsonio::compact_json(events::simplified_event(e));
    }
    return out;
  };
  dialects::Normalizer off(Dialect::openai_compatible, dialects::CallIds::without_request());
  // With logprobs off they are dropped without an error, and the chunk with index 1 still delivers
  // its text.
  EXPECT_EQ(feed_all(off, {with_logprobs, index_one}),
            R"({"kind":"text_delta","text":"Hi"}{"kind":"text_delta","text":"x"})");
  dialects::Normalizer emit(Dialect::openai_compatible, dialects::CallIds::without_request());
  emit.emit_chat_logprobs();
  // The logprobs event comes before the text event of the same chunk and repeats the provider's
  // object unchanged, including the null refusal.
  EXPECT_EQ(feed_all(emit, {with_logprobs}),
            R"({"kind":"choice_logprobs_delta","choice_index":0,"logprobs":{"content":[{"token":"Hi","logprob":-0.5,"bytes":[72,105],"top_logprobs":[]}],"refusal":null}})"
            R"({"kind":"text_delta","text":"Hi"})");
  // A new normalizer keeps this check apart from the chunk fed above, so the index error cannot
  // depend on it.
  dialects::Normalizer emit2(Dialect::openai_compatible, dialects::CallIds::without_request());
  emit2.emit_chat_logprobs();
  EXPECT_EQ(feed_all(emit2, {index_one}), "failure: OpenAI-compatible stream choice index must be 0");

  // A retention object that writes down what it is handed. It records into a vector owned by the
  // test, because the normalizer takes ownership of the recorder itself.
  struct Recorder : dialects::ChatLogprobRetention {
    std::vector<std::string>* seen;
    explicit Recorder(std::vector<std::string>* s) : seen(s) {}
    void retain(const boost::json::value* logprobs, std::uint32_t index, std::string_view content,
                std::string_view refusal) override {
      // The views are copied into an owned string, so the record does not depend on how long the
      // chunk lives. The form is index|logprobs|content|refusal, with absent for a null pointer.
      seen->push_back(std::to_string(index) + "|" + (logprobs ? jsonio::compact_json(*logprobs) : "absent") + "|" +
                      std::string(content) + "|" + std::string(refusal));
    }
    // Returns nothing, so this recorder has no deltas of its own to contribute.
    std::vector<logprobs::ChoiceLogprobsDelta> take_deltas() override { return {}; }
    bool truncated() const override { return false; }
  };
  // Declared before the normalizer and therefore destroyed after it, which keeps the recorder's
  // pointer valid for the whole life of the recorder.
  std::vector<std::string> seen;
  dialects::Normalizer retain(Dialect::openai_compatible, dialects::CallIds::without_request());
  retain.retain_chat_logprobs(std::make_unique<Recorder>(&seen));
  // Index 1 is accepted in this mode. The second chunk has no index and is recorded as 0.
  EXPECT_EQ(feed_all(retain, {index_one, R"({"choices":[{"delta":{"content":[{"type":"text","text":"p"},{"type":"text","text":"q"}],"refusal":"no"}}]})"}),
            R"({"kind":"text_delta","text":"x"}{"kind":"text_delta","text":"p"}{"kind":"text_delta","text":"q"}{"kind":"refusal_delta","text":"no"})");
  // There is one record per chunk, although the second chunk gives three events.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "1|absent|x|");
  // The two text parts reach the recorder joined as pq, while the event stream keeps p and q as
  // separate deltas.
  EXPECT_EQ(seen[1], "0|absent|pq|no");
}

// With a route hash given, reasoning is sent as reasoning_content_delta events that carry the
// hash, and a value of the wrong type is an error. Without one, such a value is skipped.
TEST(CompatibleStream, ReasoningRoute) {
  // Feeds a single frame and returns its events as text, or the failure message. The caller keeps
  // the normalizer, so later calls continue the same stream.
  auto feed_one = [](dialects::Normalizer& n, const std::string& data) {
    auto got = n.feed(sse::SseEvent{std::nullopt, data});
    if (!got) return "failure: " + got.error().safe_message;
    std::string out;
    for (const auto& e : *got) out += jsonio::compact_json(events::simplified_event(e));
    return out;
  };
  // The optional third argument is the hash that appears as route_sha256 in each routed event.
  dialects::Normalizer routed(Dialect::openai_compatible, dialects::CallIds::without_request(), std::string("abc123"));
  // The thinking part inside content comes out before reasoning_content, although the chunk lists
  // reasoning_content first.
  EXPECT_EQ(feed_one(routed, chunk(R"({"reasoning_content":"why","content":[{"type":"thinking","thinking":"deep"}]})")),
            R"({"kind":"reasoning_content_delta","route_sha256":"abc123","text":"deep"})"
            R"({"kind":"reasoning_content_delta","route_sha256":"abc123","text":"why"})");
  EXPECT_EQ(feed_one(routed, chunk(R"({"reasoning_content":5})")),
            "failure: Fireworks reasoning_content delta must be text");
  dialects::Normalizer plain(Dialect::openai_compatible, dialects::CallIds::without_request());
  // The number in reasoning_content gives neither an event nor an error here, and the text beside
  // it is still delivered.
  EXPECT_EQ(feed_one(plain, chunk(R"({"reasoning_content":5,"content":"c"})")), R"({"kind":"text_delta","text":"c"})");
  // An empty reasoning text is dropped, unlike an empty refusal, which does give an event.
  EXPECT_EQ(feed_one(plain, chunk(R"({"reasoning_content":""})")), "");
}

// The two fields follow opposite rules when they repeat: the first accepted provider name stays,
// while the latest service tier replaces the earlier one.
TEST(CompatibleStream, ServiceTierAndUpstreamProvider) {
  dialects::Normalizer n(Dialect::openai_compatible, dialects::CallIds::without_request());
  // The name is wrapped in a no-break space, plain spaces and a tab. All of them must be trimmed,
  // while the space inside Acme Cloud stays.
  ASSERT_TRUE(n.feed(sse::SseEvent{std::nullopt, R"({"choices":[],"provider":"\u00a0 Acme Cloud \t","service_tier":"fast"})"}));
  ASSERT_TRUE(n.feed(sse::SseEvent{std::nullopt, R"({"choices":[],"provider":"Later","service_tier":"priority"})"}));
  EXPECT_EQ(n.upstream_provider(), "Acme Cloud");
  EXPECT_EQ(n.service_tier().tier, "priority");
  dialects::Normalizer odd(Dialect::openai_compatible, dialects::CallIds::without_request());
  // A name that is not accepted must not fail the feed. Here the reason is the letter outside
  // ASCII, in the next frame the length of 129 characters.
  ASSERT_TRUE(odd.feed(sse::SseEvent{std::nullopt, R"({"choices":[],"provider":"caf\u00e9"})"}));
  ASSERT_TRUE(odd.feed(sse::SseEvent{std::nullopt, R"({"choices":[],"provider":")" + std::string(129, 'p') + R"("})"}));
  EXPECT_FALSE(odd.upstream_provider());
  // The rejected names did not take the slot, so the first acceptable one is still stored.
  ASSERT_TRUE(odd.feed(sse::SseEvent{std::nullopt, R"({"choices":[],"provider":"ok"})"}));
  EXPECT_EQ(odd.upstream_provider(), "ok");
}

// An image in a delta is checked before it is passed on. A valid one comes out as an image event
// with its data URL unchanged.
TEST(CompatibleStream, ImagesAreValidatedAndCharged) {
  // The sample is a real PNG made by the helper, since a made-up payload would not pass the image
  // check.
  const std::string png = common::base64_encode(testing_support::sample_png(4, 4, true));
  const std::string url = "data:image/png;base64," + png;
  EXPECT_EQ(run({chunk(R"({"images":[{"type":"image_url","image_url":{"url":")" + url + R"("}}]})"), "[DONE]"}),
            R"({"events":[{"kind":"image","url":")" + url + R"("},{"kind":"completed"}])" + kNoFailure);
  // An object instead of an array fails the stream, and the "[DONE]" that follows does not turn
  // that into a completed event.
  EXPECT_EQ(run({chunk(R"({"images":{}})"), "[DONE]"}),
            R"({"events":[],"failure":{"failure_class":"malformed_response","safe_message":"Chat images must be an array"}})");
  // Four base64 characters hold three bytes, fewer than the eight-byte PNG signature, so this
  // payload cannot be the PNG it claims to be. No "[DONE]" is needed because the frame itself
  // already fails.
  EXPECT_EQ(run({chunk(R"({"images":[{"image_url":{"url":"data:image/png;base64,AAAA"}}]})")}),
            R"({"events":[],"failure":{"failure_class":"malformed_response","safe_message":"provider returned an invalid generated image"}})");
}

// The provider names the function without giving an id, so the gateway makes one up. An id that
// arrives later is neither adopted nor treated as a changed id, because the start event has
// already announced the first one.
TEST(CompatibleStream, SynthesizedCallIdsStayForTheCall) {
  const std::string got = run({
      chunk(R"({"tool_calls":[{"index":7,"function":{"name":"f","arguments":"{}"}}]})"),
      chunk(R"({"tool_calls":[{"index":7,"id":"provider_late","function":{}}]})"),
      "[DONE]",
  });
  // The made-up id differs from run to run, so the result is parsed and its fields are compared
  // instead of the whole string.
  auto v = *jsonio::parse(got);
  const auto& events = v.at("events").as_array();
  // The four events are the start, the arguments delta, the completed call and the terminal.
  ASSERT_EQ(events.size(), 4u) << got;
  const std::string id(events[0].at("call_id").as_string());
  // The prefix contains the tool index, here 7.
  EXPECT_TRUE(id.starts_with("call_gw7_")) << id;
  // Event 2 is the completed call. A client matches it to the start by call_id, so the two ids
  // must be equal.
  EXPECT_EQ(std::string(events[2].at("call_id").as_string()), id);
  EXPECT_EQ(events[3].at("kind").as_string(), "completed");
  // Two ids for the same index must differ, so the index alone cannot be what makes an id unique.
  EXPECT_NE(dialects::openai::compatible::synthesized_call_id(0),
            dialects::openai::compatible::synthesized_call_id(0));
}

// Without "[DONE]" the end of the stream decides: a declared finish keeps its meaning, output
// without a finish ends incomplete, and no output at all is a failure. The runs share one capture,
// so the diagnostic lines pile up in order.
TEST(CompatibleStream, StreamEndsWithoutDone) {
  testing_support::DiagCapture diag;
  // A declared finish ends like "[DONE]", with a diagnostic line.
  EXPECT_EQ(run({chunk(R"({"content":"x"})", R"("length")")}),
            R"({"events":[{"kind":"text_delta","text":"x"},{"kind":"incomplete"}])" + kNoFailure);
  // Output without any finish ends incomplete.
  EXPECT_EQ(run({chunk(R"({"content":"x"})"),
                 chunk(R"({"tool_calls":[{"index":1,"id":"t","function":{"name":"f","arguments":"{\"a\":1}"}}]})"),
                 chunk(R"({"tool_calls":[{"index":2,"id":"u","function":{"arguments":""}}]})")}),
            R"({"events":[{"kind":"text_delta","text":"x"},)"
            R"({"kind":"tool_call_started","index":1,"call_id":"t","name":"f"},)"
            R"({"kind":"tool_arguments_delta","index":1,"text":"{\"a\":1}"},)"
            R"({"kind":"tool_call_completed","index":1,"call_id":"t","name":"f","raw_arguments":"{\"a\":1}"},)"
            R"({"kind":"incomplete"}])" + kNoFailure);
  // Taken before the last run below, so whatever that run may log is not counted here.
  auto lines = diag.taken();
  ASSERT_EQ(lines.size(), 2u);
  // No tool call was open, and the finish reason length was seen, so the verdict is
  // declared_finish although the stream ended incomplete.
  EXPECT_EQ(lines[0],
            "tes-gateway-native: {\"event\":\"stream_ended_without_terminal_after_output\","
            "\"dialect\":\"openai_compatible\",\"open_tools\":0,\"verdict\":\"declared_finish\"}\n");
  // Both calls of the second run count as open. Call t had a name and whole arguments and was
  // completed at the end; call u never got a name and left no event.
  EXPECT_EQ(lines[1],
            "tes-gateway-native: {\"event\":\"stream_ended_without_terminal_after_output\","
            "\"dialect\":\"openai_compatible\",\"open_tools\":2,\"verdict\":\"incomplete\"}\n");
  // Without output nothing closes the stream.
  EXPECT_EQ(run({R"({"choices":[]})"}),
            R"({"events":[],"failure":{"failure_class":"malformed_response","safe_message":"provider stream ended without a terminal event"}})");
}

// Cutting the body must not change the result, whether the cut falls in a line ending, a JSON
// escape or a field name.
TEST(CompatibleStream, EverySplitOfTheBodyGivesTheSameResult) {
  // The body mixes framings on purpose: a keep-alive comment, an event with CRLF line ends and a
  // last line without any line end. The é is sent as a JSON escape, so a cut can fall inside the
  // escape.
  const std::string body =
      sse(chunk(R"({"content":"caf\u00e9 "})")) + ": keep-alive\r\n\r\n" +
      sse(chunk(R"({"tool_calls":[{"index":0,"id":"call_z","function":{"name":"f","arguments":"{\"q\":"}}]})")) +
      "data: " + chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]})") + "\r\n\r\n" +
      sse(chunk("{}", R"("tool_calls")")) +
      sse(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})") + "data: [DONE]";
  std::string mismatch;
  const std::string whole = testing_support::normalize_every_split(Dialect::openai_compatible, body, &mismatch);
  // An empty mismatch says that the splits agreed with each other. The comparison after it checks
  // that the shared result is also the right one.
  EXPECT_EQ(mismatch, "");
  // The escape comes out as the UTF-8 letter, and the comment leaves no event. The argument pieces
  // {"q": and 1} stay separate deltas and are joined in raw_arguments.
  EXPECT_EQ(whole,
            R"({"events":[{"kind":"text_delta","text":"café "},)"
            R"({"kind":"tool_call_started","index":0,"call_id":"call_z","name":"f"},)"
            R"({"kind":"tool_arguments_delta","index":0,"text":"{\"q\":"},)"
            R"({"kind":"tool_arguments_delta","index":0,"text":"1}"},)"
            R"({"kind":"tool_call_completed","index":0,"call_id":"call_z","name":"f","raw_arguments":"{\"q\":1}"},)"
            R"({"kind":"usage","input_tokens":3,"output_tokens":4,"cached_input_tokens":null,"reasoning_tokens":null},)"
            R"({"kind":"completed"}])" + kNoFailure);
}

}  // namespace

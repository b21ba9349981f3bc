// The Bedrock converse feed over real AWS event-stream frames (valid
// checksums, split anywhere): reasoning, text, tool calls, usage with cache
// counts, every stop reason, exceptions and streams cut short.
#include <gtest/gtest.h>

#include "dialects/bedrock/exception_detail.h"
#include "support/diag_capture.h"
#include "support/eventstream_builder.h"
#include "support/normalize_run.h"
#include "support/normalizer_frames.h"

namespace {

using dialects::Dialect;
using dialects::Normalizer;
using testing_support::bedrock_event;
using testing_support::feed_bytes;

using Lines = std::vector<std::string>;

// The exception name travels in the :exception-type header and the JSON is just the payload, so a
// test can pair one body with different exception names.
std::string exception_message(std::string_view type, std::string_view json) {
  using testing_support::string_header;
  // The three header blocks are joined into one string before the payload, because the builder
  // takes the headers and the payload as two separate arguments.
  return testing_support::eventstream_message(string_header(":exception-type", type) +
                                                  string_header(":content-type", "application/json") +
                                                  string_header(":message-type", "exception"),
                                              json);
}

// The member is pasted in as raw JSON, not as a quoted string, which lets a caller pass "[]" or
// "{}" to break the shape on purpose. The p member is padding that must not disturb the feed or
// show up in an event.
std::string delta(int index, const std::string& member) {
  return bedrock_event("contentBlockDelta", R"({"contentBlockIndex":)" + std::to_string(index) +
                                                R"(,"delta":)" + member + R"(,"p":"abcd"})");
}
std::string stop(int index) {
  return bedrock_event("contentBlockStop", R"({"contentBlockIndex":)" + std::to_string(index) + R"(,"p":"ab"})");
}
// The id is derived from the block index, so block 2 gets tooluse_2 and expected call ids can be
// written down in advance. The name is pasted between quotes and must need no JSON escaping.
std::string tool_start(int index, const std::string& name = "get_weather") {
  return bedrock_event("contentBlockStart",
                       R"({"contentBlockIndex":)" + std::to_string(index) +
                           R"(,"start":{"toolUse":{"toolUseId":"tooluse_)" + std::to_string(index) +
                           R"(","name":")" + name + R"("}},"p":"abc"})");
}
// The input lands inside a JSON string, so quotes in it must arrive already escaped: {\"city\": in
// the argument becomes {"city": once the frame is parsed.
std::string tool_input(int index, const std::string& input) {
  return delta(index, R"({"toolUse":{"input":")" + input + R"("}})");
}
// The reason is quoted here, so a test for a stopReason that is not text has to build its frame by
// hand.
std::string message_stop(const std::string& reason) {
  return bedrock_event("messageStop", R"({"stopReason":")" + reason + R"(","p":"a"})");
}
// Opens most of the streams below and adds no event of its own to the expected lists.
const std::string kMessageStart = bedrock_event("messageStart", R"({"role":"assistant","p":"abcdef"})");
// The usage event adds the cache counts to the input: 10 + 4 read + 0 written gives 14 input
// tokens. totalTokens (10 + 7 + 4 = 21) and the latency do not appear in the event.
const std::string kMetadata = bedrock_event(
    "metadata",
    R"({"usage":{"inputTokens":10,"outputTokens":7,"totalTokens":21,"cacheReadInputTokens":4,"cacheWriteInputTokens":0},"metrics":{"latencyMs":412},"p":"abcdefgh"})");

// Joins the messages into one body and feeds it as a single piece to a fresh normalizer, so no
// state passes from one call to the next. Splitting the bytes is left to the tests that use
// normalize_every_split.
testing_support::FeedOutcome run(const Lines& messages) {
  Normalizer n(Dialect::bedrock_converse_stream, dialects::CallIds::without_request());
  std::string body;
  for (const auto& m : messages) body += m;
  return feed_bytes(n, {body});
}

// Walks one whole answer through three content blocks: reasoning in 0, text in 1 and a tool call
// in 2. The signature delta gives no event, and the call keeps its block index 2 although it is
// the first tool call.
TEST(BedrockFeed, ReasoningTextAndToolStream) {
  const Lines messages = {
      kMessageStart,
      delta(0, R"({"reasoningContent":{"text":"The user wants weather."}})"),
      delta(0, R"({"reasoningContent":{"signature":"EqoBCkgIARABGAIiQ"}})"),
      stop(0),
      delta(1, R"({"text":"Let me check."})"),
      stop(1),
      tool_start(2),
      tool_input(2, R"({\"city\":)"),
      tool_input(2, R"(\"Paris\"})"),
      stop(2),
      message_stop("tool_use"),
      kMetadata,
  };
  std::string body;
  for (const auto& m : messages) body += m;
  std::string mismatch;
  // The body is replayed for its possible split points, and mismatch stays empty as long as the
  // pieces give the same result as the whole.
  const std::string result =
      testing_support::normalize_every_split(Dialect::bedrock_converse_stream, body, &mismatch);
  EXPECT_EQ(mismatch, "");
  // usage stands before completed although messageStop came before the metadata frame, so the
  // terminal is held back until the counts are known. raw_arguments is the two input deltas
  // joined, and reasoning_tokens is null because the frame carries no such count.
  EXPECT_EQ(result,
            R"({"events":[)"
            R"({"kind":"reasoning_text_delta","text":"The user wants weather."},)"
            R"({"kind":"text_delta","text":"Let me check."},)"
            R"({"kind":"tool_call_started","index":2,"call_id":"tooluse_2","name":"get_weather"},)"
            R"({"kind":"tool_arguments_delta","index":2,"text":"{\"city\":"},)"
            R"({"kind":"tool_arguments_delta","index":2,"text":"\"Paris\"}"},)"
            R"({"kind":"tool_call_completed","index":2,"call_id":"tooluse_2","name":"get_weather","raw_arguments":"{\"city\":\"Paris\"}"},)"
            R"({"kind":"usage","input_tokens":14,"output_tokens":7,"cached_input_tokens":4,"reasoning_tokens":null,"cache_creation_input_tokens":0},)"
            R"({"kind":"completed"}],"failure":null})");
}

// Two calls are open at once, and block 1 gets its arguments and its stop before block 0.
// Arguments must therefore be collected per block index, not for the latest call.
TEST(BedrockFeed, ParallelToolsAndCacheWrites) {
  auto out = run({kMessageStart, tool_start(0, "a"), tool_start(1, "b"), tool_input(1, "{}"),
                  tool_input(0, R"({\"x\":1})"), stop(1), stop(0), message_stop("tool_use"),
                  bedrock_event("metadata",
                                R"({"usage":{"inputTokens":5,"outputTokens":2,"cacheWriteInputTokens":300,"cacheDetails":[{"ttl":"5m","inputTokens":100},{"ttl":"1h","inputTokens":200}]}})")});
  ASSERT_FALSE(out.failure) << out.failure->safe_message;
  // kinds() shows the order of the events but not their index, so this line alone does not tell
  // which call completed first.
  EXPECT_EQ(out.kinds(),
            "tool_call_started,tool_call_started,tool_arguments_delta,tool_arguments_delta,"
            "tool_call_completed,tool_call_completed,usage,completed");
  // Six tool events come first, which puts usage at position 6. Its input count is 5 + 300 cache
  // writes = 305. The 200 is taken from the detail entry with ttl 1h, and the 5m entry gets no
  // field of its own. A missing cache read count is reported as 0, not null.
  EXPECT_EQ(out.json()[6], R"({"kind":"usage","input_tokens":305,"output_tokens":2,"cached_input_tokens":0,"reasoning_tokens":null,"cache_creation_input_tokens":300,"cache_creation_1h_input_tokens":200})");
}

// Maps each stop reason to its terminal. A refusal or an unknown reason is a failed event inside a
// well-formed stream, so out.failure stays empty and out.failed() holds the details.
TEST(BedrockFeed, StopReasons) {
  struct Case {
    std::string reason;
    // The loop reads this as an event kind when the stream has no failed event, and as the start
    // of the failure message when it has one.
    std::string terminal;  // kind, or the failure's message
    // The default merely fills the rows that end without a failure, where the class is not
    // compared.
    errors::FailureClass failure_class = errors::FailureClass::internal;
  };
  const Case cases[] = {
      {"end_turn", "completed"},
      {"stop_sequence", "completed"},
      {"max_tokens", "incomplete"},
      {"model_context_window_exceeded", "incomplete"},
      {"guardrail_intervened", "provider refused the request", errors::FailureClass::refusal},
      {"content_filtered", "provider refused the request: content policy", errors::FailureClass::refusal},
      {"something_new", "provider ended the stream unexpectedly", errors::FailureClass::provider_internal},
  };
  for (const Case& c : cases) {
    // The same text and usage surround each reason, so the stop reason is the one thing that
    // differs between the runs.
    auto out = run({kMessageStart, delta(0, R"({"text":"Hi"})"), stop(0), message_stop(c.reason), kMetadata});
    ASSERT_FALSE(out.failure) << c.reason;
    // Event 0 is the text, so usage is expected right after it whichever terminal follows. Tokens
    // are reported for refused requests too.
    EXPECT_EQ(out.events[1].kind(), events::EventKind::usage);
    if (const errors::Failure* f = out.failed()) {
      // Only the first c.terminal.size() characters are compared, so a row may give the beginning
      // of a longer message.
      EXPECT_EQ(f->safe_message.substr(0, c.terminal.size()), c.terminal) << c.reason;
      EXPECT_EQ(f->failure_class, c.failure_class) << c.reason;
      // Neither a retry nor a failover is allowed here: text has already been sent, and a second
      // attempt would follow it with another answer.
      EXPECT_FALSE(f->retryable_same_deployment);
      EXPECT_FALSE(f->failover_eligible);
    } else {
      EXPECT_EQ(out.kinds(), "text_delta,usage," + c.terminal) << c.reason;
    }
  }
}

// Settles calls that are still undecided when the stop reason arrives. The outcome depends on
// three things: whether the block stopped, whether the arguments are whole JSON, and which stop
// reason was given.
TEST(BedrockFeed, ToolCallsAtTheTerminal) {
  // A call whose block never stopped cannot be trusted whole...
  {
    // The arguments "{}" are whole JSON here. What is missing is the contentBlockStop, and under
    // tool_use that is enough to fail the stream.
    auto out = run({kMessageStart, tool_start(0), tool_input(0, "{}"), message_stop("tool_use"), kMetadata});
    ASSERT_NE(out.failed(), nullptr);
    EXPECT_EQ(out.kinds(), "tool_call_started,tool_arguments_delta,usage,failed");
    EXPECT_EQ(out.failed()->safe_message, "provider stream ended with an incomplete tool call");
    EXPECT_EQ(out.failed()->failure_class, errors::FailureClass::malformed_response);
    EXPECT_FALSE(out.failed()->failover_eligible);
  }
  // ...unless the stop was a truncation: whole calls complete, cut ones drop.
  {
    // Neither block stops. Call 0 has the whole arguments "{}" and completes after usage, while
    // call 1 ends at {"a" and gets no tool_call_completed.
    auto out = run({kMessageStart, tool_start(0), tool_input(0, "{}"), tool_start(1),
                    tool_input(1, R"({\"a\")"), message_stop("max_tokens"), kMetadata});
    EXPECT_EQ(out.kinds(),
              "tool_call_started,tool_arguments_delta,tool_call_started,tool_arguments_delta,"
              "usage,tool_call_completed,incomplete");
  }
  // A stopped call without input completes under tool_use and is discarded
  // without an event under content_filtered.
  {
    // No input frame is sent for this call, yet a tool_arguments_delta is expected. It is produced
    // when the terminal settles the call, which is why it follows usage.
    auto out = run({kMessageStart, tool_start(0, "now"), stop(0), message_stop("tool_use"), kMetadata});
    // The usage travels first in the terminal message.
    EXPECT_EQ(out.kinds(), "tool_call_started,usage,tool_arguments_delta,tool_call_completed,completed");
    auto filtered = run({kMessageStart, tool_start(0, "now"), stop(0), message_stop("content_filtered"), kMetadata});
    EXPECT_EQ(filtered.kinds(), "tool_call_started,usage,failed");
  }
  // A cut call dropped at its block stop turns a clean stop into incomplete.
  {
    testing_support::DiagCapture diag;
    // {"a":[ is the beginning of valid JSON, so it counts as cut rather than wrong. Compare the
    // next case, whose text could not become JSON however it went on.
    auto out = run({kMessageStart, tool_start(0), tool_input(0, R"({\"a\":[)"), stop(0),
                    message_stop("end_turn"), kMetadata});
    EXPECT_EQ(out.kinds(), "tool_call_started,tool_arguments_delta,usage,incomplete");
  }
  // Arguments that are not JSON fail at their block stop; the failure waits
  // for the terminal.
  {
    testing_support::DiagCapture diag;
    // The bad text has already gone out as a tool_arguments_delta when the stop is read, and usage
    // is still reported before the failed event.
    auto out = run({kMessageStart, tool_start(0), tool_input(0, "not json"), stop(0),
                    message_stop("end_turn"), kMetadata});
    ASSERT_NE(out.failed(), nullptr);
    EXPECT_EQ(out.kinds(), "tool_call_started,tool_arguments_delta,usage,failed");
    EXPECT_TRUE(out.failed()->safe_message.starts_with("streamed tool arguments are not valid JSON"));
  }
}

TEST(BedrockFeed, DeltaShapes) {
  // Text wins over tool input; empty texts and inputs emit nothing;
  // signatures and redacted reasoning are not carried.
  testing_support::DiagCapture diag;
  // There is no block stop, messageStop or metadata here. Of the six frames after messageStart,
  // the tool start and the delta that holds both members are the ones that yield an event.
  auto out = run({kMessageStart, tool_start(0),
                  delta(0, R"({"text":"both","toolUse":{"input":"{}"}})"),
                  delta(0, R"({"text":""})"), tool_input(0, ""),
                  delta(1, R"({"reasoningContent":{"redactedContent":"AAAA"}})"),
                  delta(1, R"({"reasoningContent":{"text":""}})")});
  ASSERT_FALSE(out.failure);
  // The stream then ends without a terminal: the call has no arguments and
  // is dropped silently.
  EXPECT_EQ(out.kinds(), "tool_call_started,text_delta,incomplete");
}

TEST(BedrockFeed, MetadataWithoutStopOnlyReportsUsage) {
  testing_support::DiagCapture diag;
  // One metadata frame accounts for both usage events: the first is reported as the frame is read,
  // the second goes ahead of the closing incomplete.
  auto out = run({kMessageStart, delta(0, R"({"text":"Hi"})"), kMetadata});
  ASSERT_FALSE(out.failure);
  // Usage alone, then the stream end closes the stream incomplete.
  EXPECT_EQ(out.kinds(), "text_delta,usage,usage,incomplete");
  // The stream end without a stop reason leaves one diagnostic line.
  EXPECT_EQ(diag.taken().size(), 1u);
}

// An exception message ends the stream with a failed event and not with a feed failure, since the
// frame itself is valid. The header name picks the class and the message; the provider's own text
// may appear only in provider_detail.
TEST(BedrockFeed, Exceptions) {
  struct Case {
    std::string name;
    std::string message;
    errors::FailureClass failure_class;
    // False for validationException alone: that failure must carry no provider detail.
    bool detail;
  };
  const Case cases[] = {
      {"throttlingException", "provider throttled the request", errors::FailureClass::throttled, true},
      {"validationException", "provider rejected the request", errors::FailureClass::invalid_request, false},
      {"modelTimeoutException", "provider request timed out", errors::FailureClass::timeout, true},
      {"internalServerException", "provider stream failed", errors::FailureClass::provider_internal, true},
      {"modelStreamErrorException", "provider stream failed", errors::FailureClass::provider_internal, true},
      {"serviceUnavailableException", "provider stream failed", errors::FailureClass::provider_internal, true},
  };
  for (const Case& c : cases) {
    testing_support::DiagCapture diag;
    // The text after the exception must not appear, because nothing is read once the failed event
    // has closed the stream.
    auto out = run({kMessageStart, delta(0, R"({"text":"Hi"})"),
                    exception_message(c.name, R"({"message":"Too many tokens for key AKIA4EXAMPLE7Q, retry later"})"),
                    delta(0, R"({"text":"never"})")});
    ASSERT_FALSE(out.failure) << c.name;
    EXPECT_EQ(out.kinds(), "text_delta,failed") << c.name;
    const errors::Failure* f = out.failed();
    EXPECT_EQ(f->safe_message, c.message);
    EXPECT_EQ(f->failure_class, c.failure_class);
    EXPECT_FALSE(f->retryable_same_deployment);
    EXPECT_FALSE(f->failover_eligible);
    EXPECT_FALSE(f->customer_owned);
    EXPECT_FALSE(f->refusal_reason);
    EXPECT_EQ(f->provider_detail.has_value(), c.detail) << c.name;
    // The detail keeps the sentence but not the key-like token in it, and extracting it writes one
    // diagnostic line.
    if (c.detail) {
      EXPECT_TRUE(f->provider_detail->starts_with("Too many tokens for key "));
      EXPECT_EQ(f->provider_detail->find("AKIA4EXAMPLE7Q"), std::string::npos);
      EXPECT_EQ(diag.taken().size(), 1u);
    }
  }
}

// Calls the extraction directly. It gives back the first line of a text message, or nothing when
// the payload has no usable one.
TEST(BedrockFeed, ExceptionDetail) {
  testing_support::DiagCapture diag;
  EXPECT_EQ(dialects::bedrock::bedrock_exception_detail(R"({"message":"Model is busy"})"), "Model is busy");
  const std::string long_message(600, 'a');
  // The \n is a JSON escape that becomes a real line break on parsing. The detail ends there, so
  // the 600 letters on the second line are dropped.
  auto bounded = dialects::bedrock::bedrock_exception_detail(R"({"message":"first line\nsecond )" + long_message + "\"}");
  EXPECT_EQ(bounded, "first line");
  // These are, in order, broken JSON, an array instead of an object, a number as message, a key in
  // the wrong case and an empty message.
  for (const char* payload : {"not json", "[1]", R"({"message":5})", R"({"Message":"x"})", R"({"message":""})"}) {
    EXPECT_FALSE(dialects::bedrock::bedrock_exception_detail(payload)) << payload;
  }
  auto lines = diag.taken();
  // The two calls that returned a detail logged one line each, and the five rejected payloads
  // logged none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "tes-gateway-native: {\"event\":\"provider_declared_failure\",\"dialect\":\"bedrock_converse_stream\",\"detail\":\"Model is busy\"}\n");
}

// Frames that break the expected shape stop the feed with out.failure, unlike exceptions and
// refusals, which are failed events.
TEST(BedrockFeed, FrameContractBreaks) {
  struct Case {
    std::string message;
    std::string failure;
  };
  // An unsupported start or delta is reported by its key, and an empty delta object by the words
  // non-identifier. In the overflow row 9223372036854775807 is the largest signed 64-bit value, so
  // adding one cached token no longer fits. The last row has broken JSON and an empty expectation,
  // which selects the prefix check below.
  const Case cases[] = {
      {bedrock_event("contentBlockDelta", R"({"contentBlockIndex":-1,"delta":{"text":"x"}})"),
       "Bedrock contentBlockIndex must be a non-negative integer"},
      // An index past 32 bits is refused, not folded onto block 0.
      {bedrock_event("contentBlockDelta", R"({"contentBlockIndex":4294967296,"delta":{"text":"x"}})"),
       "Bedrock contentBlockIndex exceeds the supported range"},
      {bedrock_event("contentBlockStart", R"({"contentBlockIndex":0,"start":[]})"),
       "Bedrock contentBlockStart.start must be an object"},
      {bedrock_event("contentBlockStart", R"({"contentBlockIndex":0,"start":{"image":{}}})"),
       "Bedrock content block start is unsupported (key image)"},
      {bedrock_event("contentBlockStart", R"({"contentBlockIndex":0,"start":{"toolUse":"x"}})"),
       "Bedrock toolUse start must be an object"},
      {bedrock_event("contentBlockStart", R"({"contentBlockIndex":0,"start":{"toolUse":{"name":"f"}}})"),
       "Bedrock toolUseId must be text"},
      {tool_start(0) + tool_start(0), "Bedrock stream repeated a tool-call start"},
      {delta(0, "[]"), "Bedrock contentBlockDelta.delta must be an object"},
      {tool_input(0, "{}"), "Bedrock emitted arguments before a tool start"},
      {tool_start(0) + delta(0, R"({"toolUse":[]})"), "Bedrock toolUse delta must be an object"},
      {tool_start(0) + delta(0, R"({"toolUse":{"input":{}}})"), "Bedrock tool input delta must be text"},
      {delta(0, R"({"citation":{}})"), "Bedrock content block delta is unsupported (key citation)"},
      {delta(0, R"({})"), "Bedrock content block delta is unsupported (key non-identifier)"},
      {bedrock_event("messageStop", R"({"stopReason":1})"), "Bedrock stopReason must be text"},
      {bedrock_event("metadata", R"({"usage":null})"), "Bedrock metadata.usage must be an object"},
      {bedrock_event("metadata", R"({"usage":{"inputTokens":-1}})"), "Bedrock usage.inputTokens must be a non-negative integer"},
      {bedrock_event("metadata", R"({"usage":{"cacheReadInputTokens":1.5}})"), "Bedrock cacheReadInputTokens must be a non-negative integer"},
      {bedrock_event("metadata", R"({"usage":{"cacheWriteInputTokens":"3"}})"), "Bedrock cacheWriteInputTokens must be a non-negative integer"},
      {bedrock_event("metadata", R"({"usage":{"inputTokens":9223372036854775807,"cacheReadInputTokens":1}})"),
       "Bedrock input token total overflows a persistable count"},
      {bedrock_event("messageStopped", "{}"), "Bedrock stream emitted an unsupported event (type messageStopped)"},
      {bedrock_event("contentBlockDelta", "{\"contentBlockIndex\":0,"), ""},
  };
  for (const Case& c : cases) {
    Normalizer n(Dialect::bedrock_converse_stream, dialects::CallIds::without_request());
    testing_support::DiagCapture diag;
    auto out = feed_bytes(n, {kMessageStart + c.message});
    ASSERT_TRUE(out.failure) << c.failure;
    // What follows the prefix is the parser's own wording, so it is not pinned here.
    if (c.failure.empty()) {
      EXPECT_TRUE(out.failure->safe_message.starts_with("provider stream event is not valid JSON: "));
    } else {
      EXPECT_EQ(out.failure->safe_message, c.failure);
    }
    EXPECT_EQ(out.failure->failure_class, errors::FailureClass::malformed_response);
    // This holds for the rows that begin with a valid tool start as well, so an earlier
    // tool_call_started does not clear the flag.
    EXPECT_TRUE(out.failure->failover_eligible);
  }
}

TEST(BedrockFeed, StreamsCutShort) {
  const std::string text = delta(0, R"({"text":"Hi"})");
  // The bytes end inside a message: a decoding failure the attempt reports.
  std::string mismatch;
  // An event-stream message opens with a 12-byte prelude, so 20 bytes end among the headers of the
  // metadata message. The text read before the cut is still delivered next to the failure.
  std::string cut = testing_support::normalize(Dialect::bedrock_converse_stream,
                                               {kMessageStart + text + kMetadata.substr(0, 20)});
  EXPECT_EQ(cut,
            R"({"events":[{"kind":"text_delta","text":"Hi"}],"failure":{"failure_class":"malformed_response","safe_message":"provider stream ended inside an event-stream message"}})");
  // A corrupted checksum is refused before anything of the message is read.
  std::string corrupt = kMessageStart + text;
  // The last four bytes of a message are its checksum. Flipping one bit there leaves the payload
  // intact, and the text must still be withheld.
  corrupt[corrupt.size() - 1] ^= 0x01;
  EXPECT_EQ(testing_support::normalize(Dialect::bedrock_converse_stream, {corrupt}),
            R"({"events":[],"failure":{"failure_class":"malformed_response","safe_message":"provider event-stream message checksum failed"}})");
  // messageStop without metadata: the stream end decides, with the stopped
  // argument-less call kept open by the stop reason.
  {
    testing_support::DiagCapture diag;
    // No usage event is expected because no metadata came. The terminal is incomplete even though
    // the stop reason was tool_use.
    auto out = run({kMessageStart, text, tool_start(1, "now"), stop(1), message_stop("tool_use")});
    ASSERT_FALSE(out.failure);
    EXPECT_EQ(out.kinds(), "text_delta,tool_call_started,tool_arguments_delta,tool_call_completed,incomplete");
  }
}

}  // namespace

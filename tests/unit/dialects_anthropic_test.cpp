// The Anthropic messages feed over real-shaped provider streams: thinking
// with signatures, text, client and server tools, usage with cache writes,
// every stop reason, in-stream errors and streams cut short.
#include <gtest/gtest.h>

#include "dialects/anthropic/cache_write/hour_subset.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "support/diag_capture.h"
#include "support/normalize_run.h"
#include "support/normalizer_frames.h"

namespace {

using dialects::Dialect;
using dialects::Normalizer;
using testing_support::feed_frames;
using testing_support::frame;

using Lines = std::vector<std::string>;

// Each stream needs a new normalizer, because it carries state from frame to frame: open tool
// blocks, running usage, the stop reason and whether a terminal event was emitted.
Normalizer anthropic() { return Normalizer(Dialect::anthropic_messages, dialects::CallIds::without_request()); }

// Takes the JSON payloads alone. Where the SSE event name matters, a test builds its frame with
// named_frame instead.
std::vector<sse::SseEvent> frames(const Lines& data) {
  std::vector<sse::SseEvent> out;
  for (const auto& d : data) out.push_back(frame(d));
  return out;
}

// Builds the whole diagnostic line, prefix and newline included, for tests that compare captured
// output exactly and not by substring.
std::string diag_line(std::string_view json) {
  return "tes-gateway-native: " + std::string(json) + "\n";
}

// SSE as the provider writes it: an event line, then the data line.
std::string sse_event(const std::string& data) {
  // The event name is taken from the payload so the two lines agree. The data must therefore be a
  // JSON object with a string "type"; at() and as_string() throw on anything else.
  auto parsed = jsonio::parse(data);
  const std::string type(parsed->as_object().at("type").as_string());
  return "event: " + type + "\ndata: " + data + "\n\n";
}

// The usage argument is pasted in as raw JSON without escaping, which lets a test put a malformed
// or negative count there.
std::string message_start(const std::string& usage) {
  return R"({"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant","content":[],"model":"m","stop_reason":null,"stop_sequence":null,"usage":)" +
         usage + "}}";
}
std::string block_start(int index, const std::string& block) {
  return R"({"type":"content_block_start","index":)" + std::to_string(index) +
         R"(,"content_block":)" + block + "}";
}
std::string block_delta(int index, const std::string& delta) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(index) + R"(,"delta":)" +
         delta + "}";
}
std::string block_stop(int index) {
  return R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}";
}
// The stop reason is raw JSON too: a text value brings its own quotes, as in "end_turn", while
// null is passed bare. The default usage reports 50 output tokens, which makes the closing usage
// event easy to tell from the opening one.
std::string message_delta(const std::string& stop_reason, const std::string& usage = R"({"output_tokens":50})") {
  return R"({"type":"message_delta","delta":{"stop_reason":)" + stop_reason +
         R"(,"stop_sequence":null},"usage":)" + usage + "}";
}
const std::string kStop = R"({"type":"message_stop"})";
// Opens the streams whose usage is not under test. Its 25 input tokens and 1 output token give the
// first usage event that many expected lists start with.
const std::string kStart = message_start(R"({"input_tokens":25,"output_tokens":1})");

// The call ID is derived from the index, so block 2 gets toolu_02 and parallel calls stay
// distinct.
std::string tool_start(int index, const std::string& name = "get_weather") {
  return block_start(index, R"({"type":"tool_use","id":"toolu_0)" + std::to_string(index) +
                                R"(","name":")" + name + R"(","input":{}})");
}
// The fragment lands inside a JSON string, so its quotes and backslashes must arrive already
// escaped: {\"a\":1} here reaches the tool arguments as the 7 bytes {"a":1}.
std::string input_delta(int index, const std::string& partial) {
  return block_delta(index, R"({"type":"input_json_delta","partial_json":")" + partial + R"("})");
}

// Input tokens are the sum of three counts, 25 fresh + 300 written to cache + 40 read from cache =
// 365, and 200 of the 300 written are the one-hour part. The closing usage repeats these and takes
// the 50 output tokens of the message_delta. Stops of the thinking and text blocks produce no
// event, while the tool's stop yields the completed call with its fragments joined.
TEST(AnthropicFeed, ThinkingTextAndToolStream) {
  const Lines stream = {
      message_start(R"({"input_tokens":25,"cache_creation_input_tokens":300,"cache_read_input_tokens":40,"cache_creation":{"ephemeral_5m_input_tokens":100,"ephemeral_1h_input_tokens":200},"output_tokens":1})"),
      block_start(0, R"({"type":"thinking","thinking":"","signature":""})"),
      block_delta(0, R"({"type":"thinking_delta","thinking":"Let me check."})"),
      block_delta(0, R"({"type":"signature_delta","signature":"EqQBCkgIARABGAIiQL"})"),
      block_stop(0),
      block_start(1, R"({"type":"text","text":""})"),
      block_delta(1, R"({"type":"text_delta","text":"Looking it up."})"),
      block_stop(1),
      tool_start(2),
      input_delta(2, ""),
      input_delta(2, R"({\"city\":)"),
      input_delta(2, R"( \"Paris\"})"),
      block_stop(2),
      message_delta(R"("tool_use")"),
      kStop,
  };
  // The comment line and the ping must leave no trace: the first expected event is the usage of
  // message_start.
  std::string body = ": keep-alive\n\n" + sse_event(R"({"type":"ping"})");
  for (const auto& d : stream) body += sse_event(d);
  std::string mismatch;
  // The whole body goes in as bytes, not as ready-made frames, so the SSE reading is covered too.
  // An empty mismatch is required besides the right result.
  const std::string result = testing_support::normalize_every_split(Dialect::anthropic_messages, body, &mismatch);
  EXPECT_EQ(mismatch, "");
  EXPECT_EQ(result,
            R"({"events":[)"
            R"({"kind":"usage","input_tokens":365,"output_tokens":1,"cached_input_tokens":40,"reasoning_tokens":null,"cache_creation_input_tokens":300,"cache_creation_1h_input_tokens":200},)"
            R"({"kind":"thinking_delta","index":0,"text":"Let me check."},)"
            R"({"kind":"thinking_signature","index":0,"signature":"EqQBCkgIARABGAIiQL"},)"
            R"({"kind":"text_block_started","index":1},)"
            R"({"kind":"text_delta","text":"Looking it up."},)"
            R"({"kind":"tool_call_started","index":2,"call_id":"toolu_02","name":"get_weather"},)"
            R"({"kind":"tool_arguments_delta","index":2,"text":""},)"
            R"({"kind":"tool_arguments_delta","index":2,"text":"{\"city\":"},)"
            R"({"kind":"tool_arguments_delta","index":2,"text":" \"Paris\"}"},)"
            R"({"kind":"tool_call_completed","index":2,"call_id":"toolu_02","name":"get_weather","raw_arguments":"{\"city\": \"Paris\"}"},)"
            R"({"kind":"usage","input_tokens":365,"output_tokens":50,"cached_input_tokens":40,"reasoning_tokens":null,"cache_creation_input_tokens":300,"cache_creation_1h_input_tokens":200},)"
            R"({"kind":"completed"}],"failure":null})");
}

// Server tools get event kinds of their own, separate from client tool calls, and their result
// block and citations travel as JSON text inside a string. Redacted thinking arrives complete in
// its block start. The image block, the unknown delta type and the delta without a type are
// skipped without an event or a failure, and blocks 0, 2, 3 and 4 need no stop for the turn to
// complete.
TEST(AnthropicFeed, ServerToolsResultsCitationsAndRedactedThinking) {
  Normalizer n = anthropic();
  auto out = feed_frames(
      n, frames({kStart,
                 block_start(0, R"({"type":"redacted_thinking","data":"EmwKAhgBEgy"})"),
                 block_start(1, R"({"type":"server_tool_use","id":"srvtoolu_01","name":"web_search","input":{}})"),
                 input_delta(1, R"({\"query\":\"weather\"})"), block_stop(1),
                 block_start(2, R"({"type":"web_search_tool_result","tool_use_id":"srvtoolu_01","content":[{"type":"web_search_result","url":"https://example.com","title":"Ex"}]})"),
                 block_start(3, R"({"type":"text","text":"It is sunny"})"),
                 block_delta(3, R"({"type":"citations_delta","citation":{"type":"web_search_result_location","url":"https://example.com","cited_text":"sunny"}})"),
                 block_start(4, R"({"type":"image","source":{}})"),
                 block_delta(3, R"({"type":"unknown_delta","x":1})"), block_delta(3, R"({"text":"typeless"})"),
                 message_delta(R"("end_turn")"), kStop}));
  ASSERT_FALSE(out.failure) << out.failure->safe_message;
  EXPECT_EQ(out.json(),
            (Lines{
                R"({"kind":"usage","input_tokens":25,"output_tokens":1,"cached_input_tokens":0,"reasoning_tokens":null,"cache_creation_input_tokens":0})",
                R"({"kind":"redacted_thinking","index":0,"data":"EmwKAhgBEgy"})",
                R"({"kind":"server_tool_use_started","index":1,"call_id":"srvtoolu_01","name":"web_search"})",
                R"({"kind":"server_tool_arguments_delta","index":1,"text":"{\"query\":\"weather\"}"})",
                R"({"kind":"server_tool_use_completed","index":1,"call_id":"srvtoolu_01","name":"web_search","raw_arguments":"{\"query\":\"weather\"}"})",
                R"({"kind":"server_tool_result","index":2,"block":"{\"type\":\"web_search_tool_result\",\"tool_use_id\":\"srvtoolu_01\",\"content\":[{\"type\":\"web_search_result\",\"url\":\"https://example.com\",\"title\":\"Ex\"}]}"})",
                R"({"kind":"text_block_started","index":3})",
                R"({"kind":"text_delta","text":"It is sunny"})",
                R"({"kind":"citation_delta","index":3,"citation":"{\"type\":\"web_search_result_location\",\"url\":\"https://example.com\",\"cited_text\":\"sunny\"}"})",
                R"({"kind":"usage","input_tokens":25,"output_tokens":50,"cached_input_tokens":0,"reasoning_tokens":null,"cache_creation_input_tokens":0})",
                R"({"kind":"completed"})",
            }));
}

// The usage sent in message_delta is held back and comes out at message_stop, merged with what
// message_start reported. Input is again a sum: 10 + 5 + 3 = 18 in the first case. In the second
// it goes from 10 + 300 = 310 to 10 + 310 = 320, while output stays at the larger 9. In the third,
// input is null until the delta supplies 12, which with 2 cached tokens gives 14.
TEST(AnthropicFeed, UsageCounts) {
  struct Case {
    std::string start_usage;
    std::string delta_usage;
    std::string first;  // the usage event of message_start
    std::string last;   // the usage event of message_stop
  };
  const Case cases[] = {
      {R"({"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":3,"output_tokens":1})",
       R"({"output_tokens":7})",
       R"({"kind":"usage","input_tokens":18,"output_tokens":1,"cached_input_tokens":5,"reasoning_tokens":null,"cache_creation_input_tokens":3})",
       R"({"kind":"usage","input_tokens":18,"output_tokens":7,"cached_input_tokens":5,"reasoning_tokens":null,"cache_creation_input_tokens":3})"},
      // Fewer output tokens reported later keep the larger count; a later
      // cache-creation total without its split drops the one-hour part.
      {R"({"input_tokens":10,"cache_creation_input_tokens":300,"cache_creation":{"ephemeral_5m_input_tokens":100,"ephemeral_1h_input_tokens":200},"output_tokens":9})",
       R"({"output_tokens":4,"cache_creation_input_tokens":310})",
       R"({"kind":"usage","input_tokens":310,"output_tokens":9,"cached_input_tokens":0,"reasoning_tokens":null,"cache_creation_input_tokens":300,"cache_creation_1h_input_tokens":200})",
       R"({"kind":"usage","input_tokens":320,"output_tokens":9,"cached_input_tokens":0,"reasoning_tokens":null,"cache_creation_input_tokens":310})"},
      // The same total keeps the split; a delta may report input late.
      {R"({"output_tokens":1})",
       R"({"input_tokens":12,"output_tokens":3,"cache_read_input_tokens":2})",
       R"({"kind":"usage","input_tokens":null,"output_tokens":1,"cached_input_tokens":0,"reasoning_tokens":null})",
       R"({"kind":"usage","input_tokens":14,"output_tokens":3,"cached_input_tokens":2,"reasoning_tokens":null,"cache_creation_input_tokens":0})"},
  };
  for (const Case& c : cases) {
    Normalizer n = anthropic();
    auto out = feed_frames(n, frames({message_start(c.start_usage),
                                      message_delta(R"("end_turn")", c.delta_usage), kStop}));
    ASSERT_FALSE(out.failure) << c.start_usage << ": " << out.failure->safe_message;
    // Usage, usage and the terminal: message_delta adds no event of its own, and the size check
    // keeps the two index reads below in range.
    ASSERT_EQ(out.json().size(), 3u);
    EXPECT_EQ(out.json()[0], c.first);
    EXPECT_EQ(out.json()[1], c.last);
  }
}

// Bad counts are refused, not read as zero. The split case adds up to 100 + 100 = 200 against a
// total of 300. The overflow case starts from the largest signed 64-bit value, so one cached token
// more passes the limit even though an unsigned 64-bit sum would still hold it.
TEST(AnthropicFeed, UsageReaderFailures) {
  struct Case {
    Lines data;
    std::string failure;
  };
  const Case cases[] = {
      {{R"({"type":"message_start","message":"x"})"}, "Anthropic message_start.message must be an object"},
      {{R"({"type":"message_start","message":{}})"}, "Anthropic message_start.usage must be an object"},
      {{message_start(R"({"input_tokens":-1})")}, "Anthropic usage.input_tokens must be a non-negative integer"},
      {{message_start(R"({"cache_read_input_tokens":"5"})")}, "Anthropic cache_read_input_tokens must be a non-negative integer"},
      {{message_start(R"({"input_tokens":1,"cache_creation_input_tokens":300,"cache_creation":{"ephemeral_5m_input_tokens":100,"ephemeral_1h_input_tokens":100}})")},
       "Anthropic cache_creation TTL counts differ from total"},
      {{message_start(R"({"input_tokens":9223372036854775807,"cache_read_input_tokens":1})")},
       "Anthropic input token total overflows a persistable count"},
      {{kStart, R"({"type":"message_delta","delta":{}})"}, "Anthropic message_delta.usage must be an object"},
      {{kStart, R"({"type":"message_delta","delta":"x","usage":{}})"}, "Anthropic message delta must be an object"},
      {{kStart, message_delta("null", R"({"input_tokens":1.5})")}, "Anthropic message_delta.input_tokens must be a non-negative integer"},
  };
  for (const Case& c : cases) {
    Normalizer n = anthropic();
    auto out = feed_frames(n, frames(c.data));
    // A failure here is the error returned by the feed, as opposed to a failed event in the
    // output, which out.failed() finds. A broken frame takes this path and is marked as eligible
    // for failover.
    ASSERT_TRUE(out.failure) << c.data.back();
    EXPECT_EQ(out.failure->safe_message, c.failure);
    EXPECT_EQ(out.failure->failure_class, errors::FailureClass::malformed_response);
    EXPECT_TRUE(out.failure->failover_eligible);
  }
}

// The stop reason picks the terminal event, and usage comes right before it. A refusal as stop
// reason adds a refusal_delta even though the model sent plain text; when the stream carried a
// refusal delta itself, no second one follows. An unknown or null reason ends in a failed event
// and not in a returned failure.
TEST(AnthropicFeed, StopReasons) {
  struct Case {
    Lines middle;
    std::string stop_reason;
    std::string kinds;  // after the message_start usage
    std::string failure = "";
  };
  const std::string text = block_start(0, R"({"type":"text","text":"Hi"})");
  const Case cases[] = {
      {{text}, R"("end_turn")", "text_block_started,text_delta,usage,completed"},
      {{text}, R"("stop_sequence")", "text_block_started,text_delta,usage,completed"},
      {{text}, R"("max_tokens")", "text_block_started,text_delta,usage,incomplete"},
      {{text}, R"("model_context_window_exceeded")", "text_block_started,text_delta,usage,incomplete"},
      {{text}, R"("pause_turn")", "text_block_started,text_delta,usage,paused_turn"},
      {{text}, R"("refusal")", "text_block_started,text_delta,refusal_delta,usage,failed", "provider refused the request"},
      {{text}, R"("weird")", "text_block_started,text_delta,usage,failed", "Anthropic stream ended without a recognized stop reason"},
      {{text}, "null", "text_block_started,text_delta,usage,failed", "Anthropic stream ended without a recognized stop reason"},
      // A refusal block makes every stop a refusal, even an unknown one.
      {{block_start(0, R"({"type":"refusal","refusal":""})")}, R"("weird")", "refusal_delta,usage,failed", "provider refused the request"},
      {{block_delta(0, R"({"type":"refusal_delta","refusal":"No."})")}, R"("end_turn")", "refusal_delta,usage,failed", "provider refused the request"},
  };
  for (const Case& c : cases) {
    Normalizer n = anthropic();
    Lines data = {kStart};
    for (const auto& m : c.middle) data.push_back(m);
    data.push_back(message_delta(c.stop_reason));
    data.push_back(kStop);
    auto out = feed_frames(n, frames(data));
    ASSERT_FALSE(out.failure) << c.stop_reason << ": " << out.failure->safe_message;
    // The leading usage belongs to kStart, which the loop puts before each case, so the table
    // lists what follows it.
    EXPECT_EQ(out.kinds(), "usage," + c.kinds) << c.stop_reason;
    if (!c.failure.empty()) {
      ASSERT_NE(out.failed(), nullptr);
      EXPECT_EQ(out.failed()->safe_message, c.failure);
    }
    // Completed, incomplete, paused and failed turns all count as having emitted their terminal.
    EXPECT_TRUE(n.terminal_emitted());
  }
}

// Arguments that merely stop too early are told apart from arguments that are wrong. A cut prefix
// could still have grown into valid JSON, so the call is dropped and the turn ends incomplete;
// text that no continuation could repair fails the stream.
TEST(AnthropicFeed, ArgumentsCutAnywhereInAValueAreDroppedAtTheBlockStop) {
  struct Case {
    std::string partial;  // as written inside the partial_json string
    bool cut;
  };
  const std::vector<Case> cases = {
      {R"({\"a\":)", true},
      // Inside the escape pair of one character.
      {R"({\"a\":\"\\ud83d)", true},
      {R"({\"a\":\"\\ud83d\\)", true},
      {R"({\"a\":\"\\ud83d\\ude)", true},
      // Nested deeper than a whole document may be.
      {R"({\"a\":)" + std::string(200, '['), true},
      // Wrong before the end: not a cut, the stream fails.
      {R"({\"a\":\"\\udc00)", false},
      {R"({\"a\":\"\\q)", false},
      {R"({\"a\":x)", false},
  };
  for (const Case& c : cases) {
    // Opened anew for each case and before any frame is fed, so the one line counted below belongs
    // to this case alone.
    testing_support::DiagCapture diag;
    Normalizer n = anthropic();
    auto out = feed_frames(n, frames({kStart, tool_start(0), input_delta(0, c.partial), block_stop(0),
                                      message_delta(R"("tool_use")"), kStop}));
    if (c.cut) {
      ASSERT_FALSE(out.failure) << c.partial << ": " << out.failure->safe_message;
      // The started event and its fragment are already out and cannot be taken back, so the
      // missing tool_call_completed is what shows the drop. The turn is incomplete although the
      // provider declared tool_use.
      EXPECT_EQ(out.kinds(), "usage,tool_call_started,tool_arguments_delta,usage,incomplete") << c.partial;
      const Lines lines = diag.taken();
      ASSERT_EQ(lines.size(), 1u) << c.partial;
      EXPECT_NE(lines[0].find("tool_arguments_cut_mid_fragment"), std::string::npos);
    } else {
      ASSERT_TRUE(out.failure) << c.partial;
      EXPECT_TRUE(out.failure->safe_message.starts_with("streamed tool arguments are not valid JSON"))
          << out.failure->safe_message;
    }
  }
}

// Once a call has completed, late fragments may neither change its arguments nor produce events,
// and they do not fail the stream.
TEST(AnthropicFeed, ArgumentsAfterTheBlockStopAreDropped) {
  testing_support::DiagCapture diag;
  Normalizer n = anthropic();
  auto out = feed_frames(n, frames({kStart, tool_start(0), input_delta(0, R"({\"a\":1})"), block_stop(0),
                                    input_delta(0, "x"), input_delta(0, "yz"), message_delta(R"("tool_use")"),
                                    kStop}));
  ASSERT_FALSE(out.failure) << out.failure->safe_message;
  EXPECT_EQ(out.kinds(), "usage,tool_call_started,tool_arguments_delta,tool_call_completed,usage,completed");
  EXPECT_EQ(out.json()[3],
            R"({"kind":"tool_call_completed","index":0,"call_id":"toolu_00","name":"get_weather","raw_arguments":"{\"a\":1}"})");
  // One line per block, however many fragments come late.
  EXPECT_EQ(diag.taken(), (Lines{diag_line(R"({"event":"tool_arguments_after_block_stop","name":"get_weather","bytes":1})")}));
}

TEST(AnthropicFeed, ToolCallsAtTheirBlockStopAndTheTerminal) {
  // Unescaped this is {"city": with no value after the colon, 8 bytes, which is the count the
  // diagnostic line reports.
  const std::string cut = R"({\"city\":)";
  // A call cut mid-fragment at its block stop is dropped; the turn then ends incomplete.
  {
    testing_support::DiagCapture diag;
    Normalizer n = anthropic();
    auto out = feed_frames(n, frames({kStart, tool_start(0), input_delta(0, cut), block_stop(0),
                                      message_delta(R"("tool_use")"), kStop}));
    ASSERT_FALSE(out.failure);
    EXPECT_EQ(out.kinds(), "usage,tool_call_started,tool_arguments_delta,usage,incomplete");
    EXPECT_EQ(diag.taken(), (Lines{diag_line(R"({"event":"tool_arguments_cut_mid_fragment","name":"get_weather","bytes":8,"declared":"block_stop"})")}));
  }
  // Arguments that are not JSON at the block stop: the failure waits for the
  // terminal, and wins over a clean stop.
  const Lines broken = {kStart, tool_start(0), input_delta(0, R"({\"a\":1}})"), block_stop(0)};
  {
    testing_support::DiagCapture diag;
    Normalizer n = anthropic();
    // The arguments read {"a":1}} with one closing brace too many. That is wrong and not cut
    // short, so the block stop cannot simply drop the call as in the case above.
    Lines data = broken;
    data.push_back(message_delta(R"("end_turn")"));
    data.push_back(kStop);
    auto out = feed_frames(n, frames(data));
    ASSERT_TRUE(out.failure);
    EXPECT_TRUE(out.failure->safe_message.starts_with("streamed tool arguments are not valid JSON"))
        << out.failure->safe_message;
  }
  // A truncation explains it: the failure is discarded, the open tool is
  // finished as truncated, and the turn ends incomplete.
  {
    testing_support::DiagCapture diag;
    Normalizer n = anthropic();
    Lines data = broken;
    // A second tool is left without a block stop, so the truncated turn has two calls to settle:
    // one with broken arguments and one still open.
    data.push_back(tool_start(1, "lookup"));
    data.push_back(input_delta(1, cut));
    data.push_back(message_delta(R"("max_tokens")"));
    data.push_back(kStop);
    auto out = feed_frames(n, frames(data));
    ASSERT_FALSE(out.failure);
    // Neither call gets a tool_call_completed event, and the arguments error that failed the
    // stream under end_turn does not surface under max_tokens.
    EXPECT_EQ(out.kinds(),
              "usage,tool_call_started,tool_arguments_delta,tool_call_started,tool_arguments_delta,"
              "usage,incomplete");
  }
  // A tool that takes no input completes with "{}" under tool_use.
  {
    // With no fragment at all, the block stop cannot tell a tool without input from one whose
    // input was never sent. The stop reason decides: tool_use confirms the call, and a "{}" delta
    // is made up before the completion so that the joined fragments still equal raw_arguments.
    Normalizer n = anthropic();
    auto out = feed_frames(n, frames({kStart, tool_start(0, "now"), block_stop(0),
                                      message_delta(R"("tool_use")"), kStop}));
    ASSERT_FALSE(out.failure);
    EXPECT_EQ(out.json()[2], R"({"kind":"tool_arguments_delta","index":0,"text":"{}"})");
    EXPECT_EQ(out.json()[3], R"({"kind":"tool_call_completed","index":0,"call_id":"toolu_00","name":"now","raw_arguments":"{}"})");
  }
  // The same call under max_tokens is dropped without events.
  {
    Normalizer n = anthropic();
    auto out = feed_frames(n, frames({kStart, tool_start(0, "now"), block_stop(0),
                                      message_delta(R"("max_tokens")"), kStop}));
    ASSERT_FALSE(out.failure);
    // Just the started event remains of the call: no "{}" is made up, since a token limit may have
    // hit before the input was written.
    EXPECT_EQ(out.kinds(), "usage,tool_call_started,usage,incomplete");
  }
}

// These frames break the shape the feed relies on, so each returns a malformed_response failure at
// once. That is stricter than the handling of unknown block and delta types, which are skipped.
TEST(AnthropicFeed, FrameContractBreaks) {
  struct Case {
    Lines data;
    std::string failure;
  };
  // Where a case lists two frames, the first is valid and sets up the state that the second
  // breaks. Arguments for a block that never started are a failure here, unlike arguments after a
  // block stop, which are dropped. An event without a type is reported as non-identifier.
  const Case cases[] = {
      {{R"({"type":"content_block_start","index":-1,"content_block":{"type":"text"}})"},
       "Anthropic content index must be a non-negative integer"},
      // An index past 32 bits is refused, not folded onto block 0.
      {{R"({"type":"content_block_start","index":4294967296,"content_block":{"type":"text"}})"},
       "Anthropic content index exceeds the supported range"},
      {{tool_start(0), R"({"type":"content_block_delta","index":4294967296,"delta":{"type":"input_json_delta","partial_json":"{"}})"},
       "Anthropic content index exceeds the supported range"},
      {{R"({"type":"content_block_stop","index":"0"})"}, "Anthropic content index must be a non-negative integer"},
      {{block_start(0, "[]")}, "Anthropic content block must be an object"},
      {{block_delta(0, "null")}, "Anthropic content delta must be an object"},
      {{tool_start(0), tool_start(0)}, "Anthropic stream repeated a tool-call start"},
      {{block_start(0, R"({"type":"tool_use","name":"f"})")}, "Anthropic tool ID must be text"},
      {{block_start(0, R"({"type":"server_tool_use","id":"s","name":1})")}, "Anthropic server tool name must be text"},
      {{input_delta(0, "{")}, "provider emitted arguments before a tool start"},
      {{block_delta(0, R"({"type":"citations_delta","citation":[]})")}, "Anthropic citations_delta.citation must be an object"},
      {{block_delta(0, R"({"type":"text_delta","text":5})")}, "Anthropic text delta must be text"},
      {{R"({"type":"message_begin"})"}, "Anthropic stream emitted an unsupported event (type message_begin)"},
      {{R"({"no_type":true})"}, "Anthropic stream emitted an unsupported event (type non-identifier)"},
  };
  for (const Case& c : cases) {
    Normalizer n = anthropic();
    auto out = feed_frames(n, frames(c.data));
    ASSERT_TRUE(out.failure) << c.data.back();
    EXPECT_EQ(out.failure->safe_message, c.failure);
    EXPECT_EQ(out.failure->failure_class, errors::FailureClass::malformed_response);
  }
  // The JSON type wins over the SSE event name; the name stands in for a
  // missing type.
  Normalizer n = anthropic();
  // The frame is named ping but its JSON says message_stop. Had the name won, the output would be
  // a single usage; instead the stream closes, and as no stop reason came before, it closes as
  // failed.
  auto out = feed_frames(n, {frame(kStart), testing_support::named_frame("ping", kStop)});
  ASSERT_FALSE(out.failure);
  EXPECT_EQ(out.kinds(), "usage,usage,failed");
  Normalizer named = anthropic();
  // An empty object has no type, so the name ping applies and the frame is ignored, without the
  // unsupported-event failure.
  auto by_name = feed_frames(named, {testing_support::named_frame("ping", "{}")});
  EXPECT_FALSE(by_name.failure);
  EXPECT_TRUE(by_name.events.empty());
}

// A provider error is a failed event, not a failure returned by the feed. It is the last event:
// the text delta and message_stop after it add nothing, and no closing usage is sent. The type
// overloaded_error is classed as throttled.
TEST(AnthropicFeed, ErrorEventEndsTheStream) {
  testing_support::DiagCapture diag;
  Normalizer n = anthropic();
  auto out = feed_frames(
      n, frames({kStart, block_start(0, R"({"type":"text","text":""})"),
                 R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded for org 4f2c9a1b8e7d6c5b"}})",
                 block_delta(0, R"({"type":"text_delta","text":"late"})"), kStop}));
  ASSERT_FALSE(out.failure);
  EXPECT_EQ(out.kinds(), "usage,text_block_started,failed");
  const errors::Failure* f = out.failed();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->failure_class, errors::FailureClass::throttled);
  ASSERT_TRUE(f->provider_detail);
  EXPECT_TRUE(f->provider_detail->starts_with("overloaded_error: Overloaded for org "));
  // The long hexadecimal token in the provider's message must be gone from the failure detail,
  // while the words before it stay readable. The diagnostic line is held to the same rule below.
  EXPECT_EQ(f->provider_detail->find("4f2c9a1b8e7d6c5b"), std::string::npos);
  auto lines = diag.taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("event":"provider_declared_failure","dialect":"anthropic_messages")"), std::string::npos);
  EXPECT_EQ(lines[0].find("4f2c9a1b8e7d6c5b"), std::string::npos);
}

TEST(AnthropicFeed, SafeguardResultsAreCarried) {
  Normalizer n = anthropic();
  auto out = feed_frames(
      n, frames({kStart,
                 R"({"type":"message_delta","delta":{"stop_reason":"end_turn","safeguard_results":{"flagged":false,"categories":[]}},"usage":{"output_tokens":2}})",
                 kStop}));
  ASSERT_FALSE(out.failure);
  // Index 1 lies between the two usage events: the results go out with the message_delta frame and
  // do not wait for message_stop.
  EXPECT_EQ(out.json()[1], R"({"kind":"safeguard_results","results":{"flagged":false,"categories":[]}})");
}

TEST(AnthropicFeed, SafeguardResultsOutliveTheFrameTheyCameIn) {
  // Frames are read into per-thread scratch storage that the next frame
  // reuses; the carried value must own its memory.
  Normalizer n = anthropic();
  // Frames are fed one at a time here, because the test has to hold the result of one feed while
  // the next one runs.
  ASSERT_TRUE(n.feed(frame(kStart)));
  auto delta = n.feed(frame(
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","safeguard_results":{"flagged":true,"categories":["x","y"]}},"usage":{"output_tokens":2}})"));
  ASSERT_TRUE(delta);
  // One event and no more: the usage in this same frame is kept for message_stop.
  ASSERT_EQ(delta->size(), 1u);
  const auto* carried = (*delta)[0].get_if<events::Event::SafeguardResults>();
  ASSERT_NE(carried, nullptr);
  // Comparing the memory resource with the default one shows that the value does not live in the
  // scratch storage. This catches a shallow move even when the old bytes happen to be still
  // intact.
  EXPECT_EQ(carried->results.storage().get(), boost::json::storage_ptr().get());
  // Another frame is read before the value is compared, which gives the reused storage a chance to
  // be overwritten.
  ASSERT_TRUE(n.feed(frame(block_start(0, R"({"type":"text","text":"overwrites the frame storage"})"))));
  EXPECT_EQ(jsonio::compact_json(carried->results), R"({"flagged":true,"categories":["x","y"]})");
}

// When the body ends without message_stop, on_stream_end() has to supply the missing terminal. It
// is called after the last frame and returns the closing events, which are checked apart from
// those of the feed.
TEST(AnthropicFeed, StreamCutShort) {
  // Text, then the body ends without message_stop: incomplete with usage.
  {
    testing_support::DiagCapture diag;
    Normalizer n = anthropic();
    auto out = feed_frames(n, frames({kStart, block_start(0, R"({"type":"text","text":"Hel"})")}));
    ASSERT_FALSE(out.failure);
    auto end = n.on_stream_end();
    ASSERT_TRUE(end);
    // Wraps the closing events so that kinds() can list them; the empty second member means no
    // failure.
    testing_support::FeedOutcome closing{std::move(*end), std::nullopt};
    EXPECT_EQ(closing.kinds(), "usage,incomplete");
    EXPECT_EQ(diag.taken(), (Lines{diag_line(R"({"event":"stream_ended_without_terminal_after_output","dialect":"anthropic_messages","open_tools":0,"verdict":"incomplete"})")}));
  }
  // A stopped argument-less tool under tool_use stays open and completes at
  // the stream end; without the stop reason it is dropped.
  for (bool declared : {true, false}) {
    // In both runs the block stop leaves the call open because no arguments came. The declared
    // tool_use then confirms it, so on_stream_end() adds the "{}" delta and the completion.
    testing_support::DiagCapture diag;
    Normalizer n = anthropic();
    Lines data = {kStart, tool_start(0, "now"), block_stop(0)};
    if (declared) data.push_back(message_delta(R"("tool_use")"));
    ASSERT_FALSE(feed_frames(n, frames(data)).failure);
    auto end = n.on_stream_end();
    ASSERT_TRUE(end);
    testing_support::FeedOutcome closing{std::move(*end), std::nullopt};
    // Even with the call completed the turn ends incomplete, since the provider never sent
    // message_stop.
    EXPECT_EQ(closing.kinds(), declared ? "tool_arguments_delta,tool_call_completed,usage,incomplete"
                                        : "usage,incomplete");
  }
}

// hour_subset returns the one-hour part of the cache-creation tokens, or nothing when the split is
// not fully reported. An absent half is not an error and is not worked out by subtraction: 100
// five-minute tokens of 300 give no value, not 200.
TEST(AnthropicHourSubset, SplitsAgainstTheTotal) {
  struct Case {
    std::string usage;
    std::uint64_t total;
    // An empty value here means success without a known one-hour part, unless the failure text is
    // set.
    std::optional<std::uint64_t> hour;
    std::string failure = "";
  };
  // Each count present is first held against the total on its own, so 400 of 300 is refused even
  // when the other half is missing. The sum is compared when both are there: 100 + 200 = 300
  // passes, 100 + 100 does not. Null counts and a null cache_creation read as absent, but an
  // array, a negative number or a boolean is an error.
  const Case cases[] = {
      {R"({"cache_creation":{"ephemeral_5m_input_tokens":100,"ephemeral_1h_input_tokens":200}})", 300, 200},
      {R"({"cache_creation":{"ephemeral_5m_input_tokens":100,"ephemeral_1h_input_tokens":100}})", 300, {}, "Anthropic cache_creation TTL counts differ from total"},
      {R"({"cache_creation":{"ephemeral_5m_input_tokens":400,"ephemeral_1h_input_tokens":200}})", 300, {}, "Anthropic cache_creation TTL count exceeds total"},
      {R"({"cache_creation":{"ephemeral_5m_input_tokens":100,"ephemeral_1h_input_tokens":400}})", 300, {}, "Anthropic cache_creation TTL count exceeds total"},
      {R"({"cache_creation":{"ephemeral_5m_input_tokens":100}})", 300, {}},
      {R"({"cache_creation":{"ephemeral_1h_input_tokens":200}})", 300, {}},
      {R"({"cache_creation":{"ephemeral_1h_input_tokens":400}})", 300, {}, "Anthropic cache_creation TTL count exceeds total"},
      {R"({"cache_creation":{"ephemeral_5m_input_tokens":null,"ephemeral_1h_input_tokens":null}})", 300, {}},
      {R"({"cache_creation":null})", 300, {}},
      {R"({})", 300, {}},
      {R"({"cache_creation":[]})", 300, {}, "Anthropic cache_creation must be an object"},
      {R"({"cache_creation":{"ephemeral_1h_input_tokens":-1}})", 300, {}, "Anthropic cache_creation.ephemeral_1h_input_tokens must be a non-negative integer"},
      {R"({"cache_creation":{"ephemeral_5m_input_tokens":true}})", 300, {}, "Anthropic cache_creation.ephemeral_5m_input_tokens must be a non-negative integer"},
  };
  for (const Case& c : cases) {
    auto usage = jsonio::parse(c.usage);
    ASSERT_TRUE(usage);
    auto got = dialects::anthropic::cache_write::hour_subset(usage->as_object(), c.total);
    // An empty failure text marks the cases that must succeed, including those that yield no
    // one-hour count.
    if (c.failure.empty()) {
      ASSERT_TRUE(got) << c.usage << ": " << got.error().safe_message;
      EXPECT_EQ(*got, c.hour) << c.usage;
    } else {
      ASSERT_FALSE(got) << c.usage;
      EXPECT_EQ(got.error().safe_message, c.failure);
      EXPECT_TRUE(got.error().failover_eligible);
    }
  }
}

}  // namespace

// The OpenAI Responses feed over real-shaped provider streams: text,
// reasoning summaries, tool calls, hosted tools, annotations, refusals,
// terminals, errors and streams cut short.
#include <gtest/gtest.h>

#include "support/diag_capture.h"
#include "support/normalizer_frames.h"

namespace {

using dialects::Dialect;
using dialects::Normalizer;
using testing_support::feed_frames;
using testing_support::frame;
using testing_support::named_frame;

using Lines = std::vector<std::string>;

// Each scenario starts from a fresh normalizer because the feed keeps state between frames: bound
// output indexes, open calls, byte charges and whether a terminal was emitted. Reusing one is
// deliberate where a test checks that such state persists, as in the two budget tests.
Normalizer responses() { return Normalizer(Dialect::openai_responses, dialects::CallIds::without_request()); }

// Builds the complete captured line, prefix and trailing newline included, so a comparison with
// the captured lines is exact. The JSON argument must therefore match the diagnostic byte for
// byte, member order included.
std::string diag_line(std::string_view json) { return "tes-gateway-native: " + std::string(json) + "\n"; }

// Wraps each payload in a frame with no event name, so the event type has to come from the JSON
// itself. Order is kept, and it matters, since most contract checks depend on what came before.
// Use named_frame directly when the SSE event name is part of the case.
std::vector<sse::SseEvent> frames(const Lines& data) {
  std::vector<sse::SseEvent> out;
  for (const auto& d : data) out.push_back(frame(d));
  return out;
}

const std::string kCreated =
    R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_1","object":"response","status":"in_progress","output":[]}})";
// Binds output index 0 to item msg_1, the same pair text_delta uses by default. Tests that mix the
// two rely on this match; a different id on index 0 would be an identity change rather than plain
// text.
const std::string kMessageAdded =
    R"({"type":"response.output_item.added","sequence_number":2,"output_index":0,"item":{"id":"msg_1","type":"message","status":"in_progress","content":[],"role":"assistant"}})";
// Repeats the full text "Hello world" in its content, but the feed does not turn that content into
// text events. Sent with no earlier delta it gives just a start and a completion. The phase member
// does travel into the events.
const std::string kMessageDone =
    R"({"type":"response.output_item.done","sequence_number":9,"output_index":0,"item":{"id":"msg_1","type":"message","status":"completed","content":[{"type":"output_text","annotations":[],"text":"Hello world"}],"role":"assistant","phase":"final_answer"}})";
// The nested counts are flattened in the usage event: cached_tokens 8 becomes cached_input_tokens
// and reasoning_tokens 4 stays beside the 12 output tokens. total_tokens 32 has no counterpart in
// the event.
const std::string kCompleted =
    R"({"type":"response.completed","sequence_number":10,"response":{"id":"resp_1","status":"completed","service_tier":"default","usage":{"input_tokens":20,"input_tokens_details":{"cached_tokens":8},"output_tokens":12,"output_tokens_details":{"reasoning_tokens":4},"total_tokens":32}}})";

// The text is pasted between JSON quotes as it is, so a caller must pass it already JSON-escaped.
// The index is a long long so that 4294967295, the top of the accepted range, can be written
// without narrowing.
std::string text_delta(const std::string& text, long long index = 0, const std::string& id = "msg_1") {
  return R"({"type":"response.output_text.delta","output_index":)" + std::to_string(index) +
         R"(,"item_id":")" + id + R"(","content_index":0,"delta":")" + text + R"("})";
}

// The members follow the id directly, so the argument must begin with a comma, as in
// ,"status":"completed". An empty string also gives valid JSON. No usage is added, so streams
// ended this way have no usage event unless the caller supplies one.
std::string completed_with(const std::string& response_members) {
  return R"({"type":"response.completed","response":{"id":"resp_1")" + response_members + "}}";
}

// Ten frames give six events. The created, in_progress, content_part.added, text done and
// content_part.done frames are silent. The last two repeat text that was already streamed, so
// emitting it again would double "Hello world" for a reader that joins the deltas.
TEST(ResponsesFeed, TextStreamEndsCompletedWithUsage) {
  Normalizer n = responses();
  auto out = feed_frames(
      n, frames({kCreated,
                 R"({"type":"response.in_progress","response":{"id":"resp_1","status":"in_progress"}})",
                 kMessageAdded,
                 R"({"type":"response.content_part.added","output_index":0,"item_id":"msg_1","content_index":0,"part":{"type":"output_text","text":""}})",
                 text_delta("Hello"), text_delta(" world"),
                 R"({"type":"response.output_text.done","output_index":0,"item_id":"msg_1","content_index":0,"text":"Hello world"})",
                 R"({"type":"response.content_part.done","output_index":0,"item_id":"msg_1","content_index":0,"part":{"type":"output_text","text":"Hello world"}})",
                 kMessageDone, kCompleted}));
  ASSERT_FALSE(out.failure);
  EXPECT_EQ(out.json(),
            (Lines{
                R"({"kind":"provider_output_item_started","output_index":0,"item_type":"message","item_id":"msg_1","status":"in_progress"})",
                R"({"kind":"provider_text_delta","output_index":0,"item_id":"msg_1","text":"Hello"})",
                R"({"kind":"provider_text_delta","output_index":0,"item_id":"msg_1","text":" world"})",
                R"({"kind":"provider_output_item_completed","output_index":0,"item_type":"message","item_id":"msg_1","status":"completed","phase":"final_answer"})",
                R"({"kind":"usage","input_tokens":20,"output_tokens":12,"cached_input_tokens":8,"reasoning_tokens":4})",
                R"({"kind":"completed"})",
            }));
  EXPECT_TRUE(n.terminal_emitted());
  EXPECT_TRUE(n.output_seen());
  // The tier is read from the response object in the completed frame and exposed through the
  // normalizer; it does not appear among the events checked above.
  EXPECT_EQ(n.service_tier().tier, "default");
  // Nothing after the terminal, not even a second terminal.
  EXPECT_TRUE(feed_frames(n, frames({kCompleted})).events.empty());
  // Ending the stream after a terminal is a success with an empty event list, not an error. That
  // is why the result is tested first and its contents second: a second ending here would give the
  // client two terminals.
  auto end = n.on_stream_end();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
}

TEST(ResponsesFeed, FrameIntake) {
  // "[DONE]" is not a Responses terminal, even after output.
  {
    Normalizer n = responses();
    // "[DONE]" is the end marker of OpenAI's Chat Completions streams. Here it is refused although
    // text was already seen. A stream that simply stops after output goes through on_stream_end
    // instead and closes as incomplete, as StreamCutShortClosesItemsIncomplete shows.
    auto out = feed_frames(n, frames({kMessageAdded, text_delta("x"), "[DONE]"}));
    ASSERT_TRUE(out.failure);
    EXPECT_EQ(out.failure->safe_message, "OpenAI Responses stream ended before a terminal event");
    EXPECT_EQ(out.failure->failure_class, errors::FailureClass::malformed_response);
    EXPECT_TRUE(out.failure->failover_eligible);
  }
  // The SSE event name stands in for a missing type; an empty type is nothing.
  {
    Normalizer n = responses();
    // The first frame has no type member, so its event name is used; its delta also opens index 0,
    // which explains the started event without an item start frame. In the second frame the type
    // is present but empty, so the name does not replace it. The last two types are ignored
    // without failing the stream.
    auto out = feed_frames(
        n, {named_frame("response.output_text.delta",
                        R"({"output_index":0,"item_id":"msg_1","delta":"hi"})"),
            named_frame("response.output_text.delta",
                        R"({"type":"","output_index":0,"item_id":"msg_1","delta":"ignored"})"),
            frame(R"({"type":"response.audio.delta","delta":"AAAA"})"),
            frame(R"({"type":"response.queued","whatever":[1,2]})")});
    ASSERT_FALSE(out.failure);
    EXPECT_EQ(out.kinds(), "provider_output_item_started,provider_text_delta");
  }
  {
    Normalizer n = responses();
    auto out = feed_frames(n, frames({"{not json"}));
    ASSERT_TRUE(out.failure);
    // Just the prefix is pinned, since what follows it is the detail of the particular parse error
    // and may change without changing the contract.
    EXPECT_TRUE(out.failure->safe_message.starts_with("provider stream event is not valid JSON: "));
  }
}

TEST(ResponsesFeed, ReasoningSummariesAndEncryptedContent) {
  testing_support::DiagCapture diag;
  Normalizer n = responses();
  // Builds one summary frame. The type argument is the suffix "delta" or "done", and member is a
  // whole JSON member, because a delta carries "delta" while a done carries "text". The part
  // number goes into summary_index, which keeps the parts of one item apart.
  auto summary = [](const char* type, int part, const std::string& member) {
    return std::string(R"({"type":"response.reasoning_summary_text.)") + type +
           R"(","output_index":0,"item_id":"rs_1","summary_index":)" + std::to_string(part) + "," +
           member + "}";
  };
  // Each part is tracked separately. Part 0 streams "Thinking", "" and " hard", which join to the
  // done text, so its done adds nothing. Part 1 streamed nothing, so its done text comes out as
  // one delta. Part 2 streamed "abc" and its done says "abcd"; text already sent cannot be
  // withdrawn, so no correction follows.
  auto out = feed_frames(
      n, frames({R"({"type":"response.output_item.added","output_index":0,"item":{"id":"rs_1","type":"reasoning","summary":[]}})",
                 summary("delta", 0, R"("delta":"Thinking")"),
                 summary("delta", 0, R"("delta":"")"),
                 summary("delta", 0, R"("delta":" hard")"),
                 summary("done", 0, R"("text":"Thinking hard")"),
                 // A part sent only whole in its done event.
                 summary("done", 1, R"("text":"Second part")"),
                 // A done that disagrees with what was streamed: the streamed text stands.
                 summary("delta", 2, R"("delta":"abc")"),
                 summary("done", 2, R"("text":"abcd")"),
                 R"({"type":"response.output_item.done","output_index":0,"item":{"id":"rs_1","type":"reasoning","encrypted_content":"gAAAAB-sealed","summary":[]}})"}));
  ASSERT_FALSE(out.failure) << out.failure->safe_message;
  // The empty delta leaves no event. The sealed content comes out before the item completion, so a
  // consumer holds it by the time the reasoning item closes.
  EXPECT_EQ(out.json(),
            (Lines{
                R"({"kind":"provider_output_item_started","output_index":0,"item_type":"reasoning","item_id":"rs_1"})",
                R"({"kind":"reasoning_summary_delta","output_index":0,"summary_index":0,"item_id":"rs_1","text":"Thinking"})",
                R"({"kind":"reasoning_summary_delta","output_index":0,"summary_index":0,"item_id":"rs_1","text":" hard"})",
                R"({"kind":"reasoning_summary_delta","output_index":0,"summary_index":1,"item_id":"rs_1","text":"Second part"})",
                R"({"kind":"reasoning_summary_delta","output_index":0,"summary_index":2,"item_id":"rs_1","text":"abc"})",
                R"({"kind":"encrypted_reasoning","output_index":0,"item_id":"rs_1","encrypted_content":"gAAAAB-sealed"})",
                R"({"kind":"provider_output_item_completed","output_index":0,"item_type":"reasoning","item_id":"rs_1"})",
            }));
  // Part 2 is the single mismatch: "abc" is 3 bytes and "abcd" is 4. The diagnostic reports the
  // sizes and leaves the reasoning text out. Part 0 matched and part 1 had nothing to compare, so
  // neither adds a line.
  EXPECT_EQ(diag.taken(),
            (Lines{diag_line(R"({"event":"reasoning_summary_changed_at_done","streamed_bytes":3,"final_bytes":4})")}));
}

// Table of boundary inputs. A row with an empty failure must be accepted and produce exactly the
// listed kinds; a row with a failure is checked by its message alone, so events emitted before the
// failing frame are not compared.
TEST(ResponsesFeed, SummaryAndEncryptedContentEdges) {
  struct Case {
    Lines data;
    std::string kinds;
    std::string failure;
  };
  // Left open on purpose right after the encrypted_content key: each row appends a value and the
  // two closing braces. The item is completed on index 3 without a start, so an accepted row
  // reports both a start and a completion.
  const std::string reasoning_done =
      R"({"type":"response.output_item.done","output_index":3,"item":{"id":"rs_9","type":"reasoning","encrypted_content":)";
  // The rows separate absent from wrong. An encrypted content of "" or null counts as none and
  // gives no encrypted_reasoning event, while the number 7 is an error. A summary_index of
  // 4294967296 is 2 to the power 32, one past the largest 32-bit value, and has a different
  // message from a negative index.
  const Case cases[] = {
      // An empty delta on an unbound index binds nothing; a message may still take it.
      {{R"({"type":"response.reasoning_summary_text.delta","output_index":0,"summary_index":0,"item_id":"rs_1","delta":""})",
        kMessageAdded},
       "provider_output_item_started", ""},
      // An empty delta on an index bound to a message is a contract break.
      {{kMessageAdded,
        R"({"type":"response.reasoning_summary_text.delta","output_index":0,"summary_index":0,"item_id":"rs_1","delta":""})"},
       "", "OpenAI output item changed identity or type during streaming"},
      {{R"({"type":"response.reasoning_summary_text.done","output_index":0,"summary_index":0,"item_id":"rs_1"})"},
       "", "OpenAI reasoning summary text must be text"},
      {{R"({"type":"response.reasoning_summary_text.delta","output_index":-1,"summary_index":0,"item_id":"rs_1","delta":"x"})"},
       "", "OpenAI reasoning output_index must be a non-negative integer"},
      {{R"({"type":"response.reasoning_summary_text.delta","output_index":0,"summary_index":4294967296,"item_id":"rs_1","delta":"x"})"},
       "", "OpenAI reasoning summary_index exceeds the supported range"},
      {{reasoning_done + R"(""}})"}, "provider_output_item_started,provider_output_item_completed", ""},
      {{reasoning_done + R"(null}})"}, "provider_output_item_started,provider_output_item_completed", ""},
      {{reasoning_done + R"(7}})"}, "", "OpenAI encrypted reasoning content must be text"},
  };
  for (const Case& c : cases) {
    Normalizer n = responses();
    auto out = feed_frames(n, frames(c.data));
    if (c.failure.empty()) {
      ASSERT_FALSE(out.failure) << c.data.back() << ": " << out.failure->safe_message;
      EXPECT_EQ(out.kinds(), c.kinds) << c.data.back();
    } else {
      ASSERT_TRUE(out.failure) << c.data.back();
      EXPECT_EQ(out.failure->safe_message, c.failure);
    }
  }
}

// Arguments, ids and names are pasted into JSON string literals, so quotes inside arguments must
// arrive escaped as \". The item id and the call id are separate identities: later argument frames
// refer to the first, while the tool-call events report the second.
std::string function_added(int index, const std::string& id, const std::string& call_id,
                           const std::string& name, const std::string& arguments = "") {
  return R"({"type":"response.output_item.added","output_index":)" + std::to_string(index) +
         R"(,"item":{"id":")" + id + R"(","type":"function_call","status":"in_progress","arguments":")" +
         arguments + R"(","call_id":")" + call_id + R"(","name":")" + name + R"("}})";
}
std::string arguments_delta(int index, const std::string& id, const std::string& delta) {
  return R"({"type":"response.function_call_arguments.delta","output_index":)" +
         std::to_string(index) + R"(,"item_id":")" + id + R"(","delta":")" + delta + R"("})";
}
// Carries the whole argument text but neither call id nor name, so the item id is the identity
// this frame can be checked against. It does not complete the call; that waits for the
// output_item.done frame or a terminal.
std::string arguments_done(int index, const std::string& id, const std::string& arguments) {
  return R"({"type":"response.function_call_arguments.done","output_index":)" +
         std::to_string(index) + R"(,"item_id":")" + id + R"(","arguments":")" + arguments + R"("})";
}
// The status defaults to completed and decides how cut arguments are treated: the same broken text
// is dropped quietly when the item says incomplete, but with a diagnostic when it says completed.
std::string function_done(int index, const std::string& id, const std::string& call_id,
                          const std::string& name, const std::string& arguments,
                          const std::string& status = "completed") {
  return R"({"type":"response.output_item.done","output_index":)" + std::to_string(index) +
         R"(,"item":{"id":")" + id + R"(","type":"function_call","status":")" + status +
         R"(","arguments":")" + arguments + R"(","call_id":")" + call_id + R"(","name":")" + name +
         R"("}})";
}

// Two calls are open together and their fragments alternate, so arguments must be gathered per
// output index and not per stream. Index 1 receives a1, then index 2 receives all of b, then index
// 1 receives a2.
TEST(ResponsesFeed, ParallelFunctionCallsStreamArguments) {
  Normalizer n = responses();
  // The backslashes are part of these raw strings, because the value is placed inside a JSON
  // string. After parsing, a1 is {"city": and a1 + a2 is {"city":"Paris"}. Neither fragment is
  // valid JSON alone, which shows that fragments are forwarded without being parsed.
  const std::string a1 = R"({\"city\":)";
  const std::string a2 = R"(\"Paris\"})";
  const std::string whole = a1 + a2;
  const std::string b = R"({\"tz\":\"CET\"})";
  auto out = feed_frames(
      n, frames({function_added(1, "fc_1", "call_a", "get_weather"),
                 function_added(2, "fc_2", "call_b", "get_time"), arguments_delta(1, "fc_1", a1),
                 arguments_delta(2, "fc_2", b), arguments_delta(1, "fc_1", a2),
                 arguments_done(1, "fc_1", whole), arguments_done(2, "fc_2", b),
                 function_done(1, "fc_1", "call_a", "get_weather", whole),
                 function_done(2, "fc_2", "call_b", "get_time", b),
                 completed_with(R"(,"status":"completed")")}));
  ASSERT_FALSE(out.failure) << out.failure->safe_message;
  // The two arguments.done frames match what was streamed and add no event. For each call the
  // output item completes first and the tool call second, and raw_arguments is the joined text, so
  // a consumer need not keep the fragments.
  EXPECT_EQ(out.json(),
            (Lines{
                R"({"kind":"provider_output_item_started","output_index":1,"item_type":"function_call","item_id":"fc_1","status":"in_progress"})",
                R"({"kind":"tool_call_started","index":1,"call_id":"call_a","name":"get_weather"})",
                R"({"kind":"provider_output_item_started","output_index":2,"item_type":"function_call","item_id":"fc_2","status":"in_progress"})",
                R"({"kind":"tool_call_started","index":2,"call_id":"call_b","name":"get_time"})",
                R"({"kind":"tool_arguments_delta","index":1,"text":"{\"city\":"})",
                R"({"kind":"tool_arguments_delta","index":2,"text":"{\"tz\":\"CET\"}"})",
                R"({"kind":"tool_arguments_delta","index":1,"text":"\"Paris\"}"})",
                R"({"kind":"provider_output_item_completed","output_index":1,"item_type":"function_call","item_id":"fc_1","status":"completed"})",
                R"({"kind":"tool_call_completed","index":1,"call_id":"call_a","name":"get_weather","raw_arguments":"{\"city\":\"Paris\"}","item_id":"fc_1","status":"completed"})",
                R"({"kind":"provider_output_item_completed","output_index":2,"item_type":"function_call","item_id":"fc_2","status":"completed"})",
                R"({"kind":"tool_call_completed","index":2,"call_id":"call_b","name":"get_time","raw_arguments":"{\"tz\":\"CET\"}","item_id":"fc_2","status":"completed"})",
                R"({"kind":"completed"})",
            }));
}

TEST(ResponsesFeed, ToolCallArgumentShapes) {
  // Arguments given only at done come out as one delta; arguments in the
  // item start come out at once.
  {
    Normalizer n = responses();
    // The frames give six events: entries 0 and 1 open the first call, 2 is its argument text, 3
    // and 4 open the second, and 5 is the "{}" from its start. The size check also shows that
    // arguments.done by itself completes no call.
    auto out = feed_frames(n, frames({function_added(0, "fc_1", "call_a", "f"),
                                      arguments_done(0, "fc_1", R"({\"a\":1})"),
                                      function_added(1, "fc_2", "call_b", "g", "{}")}));
    ASSERT_FALSE(out.failure);
    auto json = out.json();
    EXPECT_EQ(json[2], R"({"kind":"tool_arguments_delta","index":0,"text":"{\"a\":1}"})");
    EXPECT_EQ(json[5], R"({"kind":"tool_arguments_delta","index":1,"text":"{}"})");
    EXPECT_EQ(json.size(), 6u);
  }
  // An empty delta still streams; a call with no arguments completes with "{}".
  {
    Normalizer n = responses();
    // The first tool_arguments_delta is the empty fragment as sent. The second comes after the
    // item completion and before the call completion: no argument text had arrived, so the
    // filled-in arguments are streamed as well as reported.
    auto out = feed_frames(n, frames({function_added(0, "fc_1", "call_a", "f"),
                                      arguments_delta(0, "fc_1", ""),
                                      function_done(0, "fc_1", "call_a", "f", "")}));
    ASSERT_FALSE(out.failure);
    EXPECT_EQ(out.kinds(),
              "provider_output_item_started,tool_call_started,tool_arguments_delta,"
              "provider_output_item_completed,tool_arguments_delta,tool_call_completed");
  }
  // A custom tool's free-text input completes even when its item is incomplete.
  {
    Normalizer n = responses();
    // The input "*** Begin" is not JSON, and a custom tool's input need not be. The whole-object
    // test that drops a cut function call therefore does not apply, and the call completes while
    // still carrying its incomplete status.
    auto out = feed_frames(
        n, frames({R"({"type":"response.output_item.added","output_index":0,"item":{"id":"ctc_1","type":"custom_tool_call","call_id":"call_c","name":"apply_patch","namespace":"editor","input":""}})",
                   R"({"type":"response.custom_tool_call_input.delta","output_index":0,"item_id":"ctc_1","delta":"*** Begin"})",
                   R"({"type":"response.custom_tool_call_input.done","output_index":0,"item_id":"ctc_1","input":"*** Begin"})",
                   R"({"type":"response.output_item.done","output_index":0,"item":{"id":"ctc_1","type":"custom_tool_call","status":"incomplete","call_id":"call_c","name":"apply_patch","namespace":"editor","input":"*** Begin"}})"}));
    ASSERT_FALSE(out.failure) << out.failure->safe_message;
    auto json = out.json();
    // Entry 1 is the call start, after the item start. The custom flag marks a free-text call here
    // and is not repeated in the completion, whereas the namespace is given in both.
    EXPECT_EQ(json[1], R"({"kind":"tool_call_started","index":0,"call_id":"call_c","name":"apply_patch","custom":true,"namespace":"editor"})");
    EXPECT_EQ(json.back(), R"({"kind":"tool_call_completed","index":0,"call_id":"call_c","name":"apply_patch","raw_arguments":"*** Begin","namespace":"editor","item_id":"ctc_1","status":"incomplete"})");
  }
}

TEST(ResponsesFeed, CutFunctionCalls) {
  // Parsed, this is {"city": and so 8 bytes long, the figure the diagnostic reports further down.
  // It ends after a colon, so it cannot be a whole object.
  const std::string cut = R"({\"city\":)";
  // Incomplete item: arguments that are not a whole object are dropped silently.
  {
    Normalizer n = responses();
    // The provider itself says the item is incomplete, so dropping the call contradicts nothing.
    // The client sees the fragment and the item completion but no tool_call_completed, and the
    // cut-call flag stays clear.
    auto out = feed_frames(n, frames({function_added(0, "fc_1", "call_a", "f"),
                                      arguments_delta(0, "fc_1", cut),
                                      function_done(0, "fc_1", "call_a", "f", cut, "incomplete")}));
    ASSERT_FALSE(out.failure);
    EXPECT_EQ(out.kinds(),
              "provider_output_item_started,tool_call_started,tool_arguments_delta,"
              "provider_output_item_completed");
    EXPECT_FALSE(n.cut_call_dropped());
  }
  // Completed item cut mid-fragment: dropped with a diagnostic, and the
  // response then ends incomplete.
  {
    testing_support::DiagCapture diag;
    Normalizer n = responses();
    // The item claims to be completed while its arguments are broken. Passing the call on would
    // hand a tool unusable input, and ending as completed would hide the loss. So the call is
    // withheld, the flag is set, and the later completed terminal is turned into incomplete.
    auto out = feed_frames(n, frames({function_added(0, "fc_1", "call_a", "f"),
                                      arguments_delta(0, "fc_1", cut),
                                      function_done(0, "fc_1", "call_a", "f", cut),
                                      completed_with(R"(,"status":"completed")")}));
    ASSERT_FALSE(out.failure);
    EXPECT_TRUE(n.cut_call_dropped());
    EXPECT_EQ(out.kinds(),
              "provider_output_item_started,tool_call_started,tool_arguments_delta,"
              "provider_output_item_completed,incomplete");
    EXPECT_EQ(diag.taken(),
              (Lines{diag_line(R"({"event":"tool_arguments_cut_mid_fragment","name":"f","bytes":8,"declared":"completed"})")}));
  }
  // A call still open at the completed terminal is cut the same way.
  {
    testing_support::DiagCapture diag;
    Normalizer n = responses();
    // No output_item.done arrives, so the terminal has to close the item itself before ending the
    // response. The same check on the gathered arguments then applies as for an explicit
    // completion.
    auto out = feed_frames(n, frames({function_added(0, "fc_1", "call_a", "f"),
                                      arguments_delta(0, "fc_1", cut),
                                      completed_with(R"(,"status":"completed")")}));
    ASSERT_FALSE(out.failure);
    EXPECT_EQ(out.kinds(),
              "provider_output_item_started,tool_call_started,tool_arguments_delta,"
              "provider_output_item_completed,incomplete");
    // The closing status follows the terminal frame, which said completed, even though the
    // response as a whole ends incomplete because of the dropped call.
    EXPECT_EQ(out.json()[3], R"({"kind":"provider_output_item_completed","output_index":0,"item_type":"function_call","item_id":"fc_1","status":"completed"})");
  }
}

TEST(ResponsesFeed, ToolCallContractBreaks) {
  const std::string start = function_added(0, "fc_1", "call_a", "f");
  // These two ids test how the limit is counted. 257 one-byte characters are one too many. The
  // other id has 256 characters but 512 bytes and is accepted, so the limit of 256 counts
  // characters, not bytes.
  const std::string long_id(257, 'c');
  std::string wide_id;
  for (int i = 0; i < 256; ++i) wide_id += "\xC3\xA9";  // 256 two-byte characters
  struct Case {
    Lines data;
    std::string failure;  // empty: accepted
  };
  // Order of checks shows in the messages. With the call started, a completion under item fc_9
  // fails as a changed output item, while the right item with name "g" fails as a changed call.
  // Arguments are compared as text: "{}" against "{ }" is a change although both mean an empty
  // object. Unlike a differing reasoning summary, this ends in a failure.
  const Case cases[] = {
      {{start, start}, "OpenAI stream repeated a tool-call start"},
      {{arguments_delta(0, "fc_1", "{")}, "provider emitted arguments before a tool start"},
      {{R"({"type":"response.custom_tool_call_input.delta","output_index":0,"item_id":"x","delta":"a"})"},
       "provider emitted input before a tool start"},
      {{start, arguments_delta(0, "fc_other", "{")},
       "OpenAI function call changed identity during arguments"},
      {{start, R"({"type":"response.custom_tool_call_input.delta","output_index":0,"item_id":"fc_1","delta":"a"})"},
       "OpenAI custom tool call changed identity during input"},
      {{arguments_done(0, "fc_1", "{}")}, "OpenAI function call completed before its start"},
      {{start, arguments_done(0, "fc_2", "{}")}, "OpenAI function call changed identity at arguments done"},
      {{start, arguments_delta(0, "fc_1", "{}"), arguments_done(0, "fc_1", "{ }")},
       "OpenAI tool argument fragments changed at done"},
      {{start, function_done(0, "fc_1", "call_a", "g", "")},
       "OpenAI function call changed identity at completion"},
      {{start, function_done(0, "fc_9", "call_a", "f", "")},
       "OpenAI output item changed identity or type during streaming"},
      {{function_done(0, "fc_1", "call_a", "f", "")}, "OpenAI function call completed before its start"},
      {{start, R"({"type":"response.function_call_arguments.done","output_index":0,"item_id":"fc_1"})"},
       "OpenAI function call arguments must be text"},
      {{function_added(0, "fc_1", long_id, "f")},
       "OpenAI function call ID must contain between 1 and 256 characters"},
      {{function_added(0, "fc_1", "", "f")},
       "OpenAI function call ID must contain between 1 and 256 characters"},
      {{function_added(0, "fc_1", wide_id, "f")}, ""},
      {{R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"c","name":"f","caller":"me"}})"},
       "OpenAI function call caller must be an object"},
      {{R"({"type":"response.output_item.added","output_index":0,"item":{"type":"custom_tool_call","call_id":7,"name":"f"}})"},
       "OpenAI custom tool call ID must be text"},
      {{kMessageAdded, function_added(0, "fc_1", "call_a", "f")},
       "OpenAI output item changed identity or type during streaming"},
  };
  for (const Case& c : cases) {
    Normalizer n = responses();
    auto out = feed_frames(n, frames(c.data));
    if (c.failure.empty()) {
      EXPECT_FALSE(out.failure) << c.data.back();
      continue;
    }
    ASSERT_TRUE(out.failure) << c.data.back();
    EXPECT_EQ(out.failure->safe_message, c.failure);
    // Breaches of the tool-call contract share one failure class, because they mean the provider's
    // stream is malformed. The message tells the cases apart.
    EXPECT_EQ(out.failure->failure_class, errors::FailureClass::malformed_response);
  }
}

TEST(ResponsesFeed, HostedToolItemsPassThrough) {
  Normalizer n = responses();
  // Hosted tools run at the provider, so their items get events of their own instead of tool_call
  // events. The item and the progress payload travel as JSON text, which keeps members such as
  // action and sequence_number that have no field in the event.
  auto out = feed_frames(
      n, frames({R"({"type":"response.output_item.added","output_index":0,"item":{"id":"ws_1","type":"web_search_call","status":"in_progress"}})",
                 R"({"type":"response.web_search_call.in_progress","output_index":0,"item_id":"ws_1","sequence_number":3})",
                 R"({"type":"response.web_search_call.searching","output_index":0,"item_id":"ws_1","sequence_number":4})",
                 R"({"type":"response.output_item.done","output_index":0,"item":{"id":"ws_1","type":"web_search_call","status":"completed","action":{"type":"search","query":"weather"}}})",
                 // Late progress after the item completed is dropped.
                 R"({"type":"response.web_search_call.completed","output_index":0,"item_id":"ws_1"})"}));
  ASSERT_FALSE(out.failure) << out.failure->safe_message;
  EXPECT_EQ(out.json(),
            (Lines{
                R"({"kind":"hosted_tool_item_started","output_index":0,"item_id":"ws_1","item_type":"web_search_call","item":"{\"id\":\"ws_1\",\"type\":\"web_search_call\",\"status\":\"in_progress\"}"})",
                R"({"kind":"hosted_tool_item_progress","output_index":0,"item_id":"ws_1","event_type":"response.web_search_call.in_progress","payload":"{\"type\":\"response.web_search_call.in_progress\",\"output_index\":0,\"item_id\":\"ws_1\",\"sequence_number\":3}"})",
                R"({"kind":"hosted_tool_item_progress","output_index":0,"item_id":"ws_1","event_type":"response.web_search_call.searching","payload":"{\"type\":\"response.web_search_call.searching\",\"output_index\":0,\"item_id\":\"ws_1\",\"sequence_number\":4}"})",
                R"({"kind":"hosted_tool_item_completed","output_index":0,"item_id":"ws_1","item_type":"web_search_call","item":"{\"id\":\"ws_1\",\"type\":\"web_search_call\",\"status\":\"completed\",\"action\":{\"type\":\"search\",\"query\":\"weather\"}}"})",
            }));
  // No text or function call was streamed, yet hosted items count as output. This matters at the
  // end of a stream, where having seen output affects how a missing terminal is judged.
  EXPECT_TRUE(n.output_seen());
}

TEST(ResponsesFeed, HostedAndItemContractBreaks) {
  const std::string hosted_added =
      R"({"type":"response.output_item.added","output_index":0,"item":{"id":"ws_1","type":"web_search_call"}})";
  struct Case {
    Lines data;
    std::string failure;
  };
  // Several rows differ only in what held the index before. A hosted start on a message's index is
  // a repeated start, while text on a hosted item's index is a changed type. An item type that is
  // absent, or "a b" with its space, is reported as non-identifier, so arbitrary provider text is
  // not copied into the message.
  const Case cases[] = {
      {{R"({"type":"response.web_search_call.searching","output_index":0,"item_id":"ws_1"})"},
       "OpenAI hosted tool event arrived before its output item (response.web_search_call.searching)"},
      {{hosted_added, R"({"type":"response.web_search_call.searching","output_index":0,"item_id":"ws_2"})"},
       "OpenAI hosted tool event changed item identity (response.web_search_call.searching)"},
      {{hosted_added, hosted_added}, "OpenAI stream repeated an output-item start"},
      {{kMessageAdded, hosted_added}, "OpenAI stream repeated an output-item start"},
      {{hosted_added, text_delta("x", 0, "ws_1")}, "OpenAI output item changed identity or type during streaming"},
      {{R"({"type":"response.output_item.done","output_index":0,"item":{"id":"ws_1","type":"web_search_call"}})"},
       "OpenAI hosted tool item completed before its start"},
      {{hosted_added, R"({"type":"response.output_item.done","output_index":0,"item":{"id":"fs_1","type":"file_search_call"}})"},
       "OpenAI hosted tool item changed identity at completion"},
      {{R"({"type":"response.output_item.added","output_index":0,"item":{"type":"web_search_call"}})"},
       "OpenAI hosted tool item ID must be text"},
      {{kMessageAdded, kMessageAdded}, "OpenAI stream repeated an output-item start"},
      {{kMessageDone, kMessageDone}, "OpenAI stream repeated an output-item completion"},
      {{R"({"type":"response.output_item.added","output_index":1,"item":{"id":"a_1","type":"audio"}})"},
       "OpenAI stream emitted an unsupported output item (type audio)"},
      {{R"({"type":"response.output_item.added","output_index":1,"item":{"id":"a_1","type":"a b"}})"},
       "OpenAI stream emitted an unsupported output item (type non-identifier)"},
      {{R"({"type":"response.output_item.done","output_index":1,"item":{"id":"a_1"}})"},
       "OpenAI stream emitted an unsupported completed output item (type non-identifier)"},
      {{R"({"type":"response.output_item.added","output_index":0,"item":[]})"}, "OpenAI output item must be an object"},
      {{R"({"type":"response.output_item.done","output_index":0})"}, "OpenAI completed output item must be an object"},
      {{R"({"type":"response.output_item.added","output_index":0,"item":{"id":"m","type":"message","status":"done"}})"},
       "OpenAI output item status is invalid"},
      {{R"({"type":"response.output_item.added","output_index":0,"item":{"id":"m","type":"message","phase":3}})"},
       "OpenAI assistant message phase must be text"},
      {{text_delta("x", 0, "")}, "OpenAI message item ID must contain between 1 and 256 characters"},
      {{R"({"type":"response.output_text.delta","output_index":4294967296,"item_id":"m","delta":"x"})"},
       "OpenAI output_index exceeds the supported range"},
      {{R"({"type":"response.output_text.delta","output_index":1.5,"item_id":"m","delta":"x"})"},
       "OpenAI output_index must be a non-negative integer"},
      {{R"({"type":"response.output_text.annotation.added","output_index":0,"item_id":"m","annotation":"x"})"},
       "OpenAI text annotation must be an object"},
      {{R"({"type":"response.refusal.delta","output_index":0,"item_id":"m","delta":5})"},
       "OpenAI refusal delta must be text"},
  };
  for (const Case& c : cases) {
    Normalizer n = responses();
    auto out = feed_frames(n, frames(c.data));
    ASSERT_TRUE(out.failure) << c.data.back();
    EXPECT_EQ(out.failure->safe_message, c.failure);
  }
  // A message completed without its start is reported started and completed.
  Normalizer n = responses();
  // The missing start is made up from the completion frame. It takes over the phase but carries no
  // status, since "completed" would be wrong on a start event. The text in the item's content
  // still produces no delta.
  auto out = feed_frames(n, frames({kMessageDone}));
  ASSERT_FALSE(out.failure);
  EXPECT_EQ(out.json()[0], R"({"kind":"provider_output_item_started","output_index":0,"item_type":"message","item_id":"msg_1","phase":"final_answer"})");
  EXPECT_EQ(out.kinds(), "provider_output_item_started,provider_output_item_completed");
  // The index 4294967295 is the largest accepted.
  EXPECT_FALSE(feed_frames(n, frames({text_delta("x", 4294967295, "m")})).failure);
}

TEST(ResponsesFeed, AnnotationsCarryTheirJson) {
  Normalizer n = responses();
  // The annotation arrives on an index nobody opened, so it first opens a message item, as a text
  // delta would. content_index and annotation_index are not carried into the event; the annotation
  // object is kept whole as JSON text.
  auto out = feed_frames(
      n, frames({R"({"type":"response.output_text.annotation.added","output_index":0,"item_id":"msg_1","content_index":0,"annotation_index":0,"annotation":{"type":"url_citation","start_index":0,"end_index":5,"url":"https://example.com/a","title":"A"}})"}));
  ASSERT_FALSE(out.failure);
  EXPECT_EQ(out.json(),
            (Lines{
                R"({"kind":"provider_output_item_started","output_index":0,"item_type":"message","item_id":"msg_1"})",
                R"({"kind":"provider_text_annotation","output_index":0,"item_id":"msg_1","annotation":"{\"type\":\"url_citation\",\"start_index\":0,\"end_index\":5,\"url\":\"https://example.com/a\",\"title\":\"A\"}"})",
            }));
}

TEST(ResponsesFeed, RefusalEndsInARefusalFailure) {
  // The empty delta is tested because it still counts as a refusal: the event is emitted and the
  // flag is set even when there are no words to show.
  for (const char* delta : {"I can't help with that.", ""}) {
    Normalizer n = responses();
    auto out = feed_frames(
        n, frames({kMessageAdded,
                   std::string(R"({"type":"response.refusal.delta","output_index":0,"item_id":"msg_1","content_index":0,"delta":")") +
                       delta + R"("})",
                   kMessageDone, kCompleted}));
    // Two kinds of failure must be kept apart. out.failure means the feed itself rejected the
    // stream. out.failed() gives the failure carried by an ordinary failed event, which is how a
    // well-formed stream reports a refusal, here in place of the completed terminal.
    ASSERT_FALSE(out.failure);
    EXPECT_TRUE(n.refusal_seen());
    EXPECT_EQ(out.json()[1], std::string(R"({"kind":"provider_refusal_delta","output_index":0,"item_id":"msg_1","text":")") + delta + R"("})");
    const errors::Failure* f = out.failed();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->failure_class, errors::FailureClass::refusal);
    EXPECT_EQ(f->safe_message, "provider refused the request");
    EXPECT_FALSE(f->refusal_reason);
    // The entry before the last is the usage, so tokens spent on a refused request are still
    // reported before the stream ends.
    EXPECT_EQ(out.events[out.events.size() - 2].kind(), events::EventKind::usage);
  }
}

TEST(ResponsesFeed, IncompleteEndings) {
  struct Case {
    // Members placed right after the opening brace of the response, so unlike the argument of
    // completed_with they must not begin with a comma. Usage is appended after them.
    std::string response;
    std::string type = "response.incomplete";
    std::string terminal;  // kind, or the failure's message
    std::optional<std::string> detail = std::nullopt;
  };
  // The reason picks the ending: max_output_tokens gives a plain incomplete, content_filter a
  // refusal, and another reason a failure with that reason as detail. "odd reason!" is not an
  // identifier and is replaced. A completed frame whose status is incomplete is treated as
  // incomplete, and must then have details; a status of failed in a completed frame does not
  // change the ending.
  const Case cases[] = {
      {R"("status":"incomplete","incomplete_details":{"reason":"max_output_tokens"})", "response.completed", "incomplete"},
      {R"("status":"incomplete","incomplete_details":{"reason":"max_output_tokens"})", "response.incomplete", "incomplete"},
      {R"("incomplete_details":{"reason":"content_filter"})", "response.incomplete", "provider refused the request: content policy"},
      {R"("incomplete_details":{"reason":"max_tokens"})", "response.incomplete", "provider ended the stream incompletely", "max_tokens"},
      {R"("incomplete_details":{"reason":"odd reason!"})", "response.incomplete", "provider ended the stream incompletely", "non-identifier"},
      {R"("status":"incomplete")", "response.completed", "OpenAI incomplete details must be an object"},
      {R"("incomplete_details":{"reason":1})", "response.incomplete", "OpenAI incomplete reason must be text"},
      {R"("status":"failed")", "response.completed", "completed"},
  };
  for (const Case& c : cases) {
    Normalizer n = responses();
    auto out = feed_frames(
        n, frames({kMessageAdded, text_delta("partial"),
                   R"({"type":")" + c.type + R"(","response":{)" + c.response +
                       R"(,"usage":{"input_tokens":5,"output_tokens":3}}})"}));
    // The message prefix doubles as the switch between cases: a terminal that begins with "OpenAI"
    // is expected to fail the feed, and the rest must end with an event. A new row has to respect
    // this.
    if (c.terminal.starts_with("OpenAI")) {
      ASSERT_TRUE(out.failure) << c.response;
      EXPECT_EQ(out.failure->safe_message, c.terminal);
      continue;
    }
    ASSERT_FALSE(out.failure) << c.response;
    // The open message is closed, then usage, then the terminal.
    const std::string status = c.terminal == "completed" ? "completed" : "incomplete";
    EXPECT_EQ(out.json()[2], R"({"kind":"provider_output_item_completed","output_index":0,"item_type":"message","item_id":"msg_1","status":")" + status + R"("})");
    // The frame gives no token details, so the cached and reasoning counts are null. Null means
    // not reported and must stay distinct from a reported zero.
    EXPECT_EQ(out.json()[3], R"({"kind":"usage","input_tokens":5,"output_tokens":3,"cached_input_tokens":null,"reasoning_tokens":null})");
    if (const errors::Failure* f = out.failed()) {
      EXPECT_EQ(f->safe_message, c.terminal);
      EXPECT_EQ(f->provider_detail, c.detail);
      if (c.detail) {
        EXPECT_EQ(f->failure_class, errors::FailureClass::provider_internal);
        EXPECT_TRUE(f->retryable_same_deployment);
        EXPECT_TRUE(f->failover_eligible);
      }
    } else {
      // Takes the last kind from the comma-joined list: "...,usage,incomplete" gives "incomplete".
      // With no comma, rfind returns npos, adding 1 wraps to 0, and the whole string is compared.
      EXPECT_EQ(out.kinds().substr(out.kinds().rfind(',') + 1), c.terminal);
    }
  }
}

TEST(ResponsesFeed, ProviderDeclaredFailures) {
  // One capture covers all the blocks below, so the loop at the end checks the diagnostics of each
  // of them together.
  testing_support::DiagCapture diag;
  // response.failed without a response object: one failed event.
  {
    Normalizer n = responses();
    auto out = feed_frames(n, frames({R"({"type":"response.failed"})"}));
    ASSERT_FALSE(out.failure);
    EXPECT_EQ(out.kinds(), "failed");
    EXPECT_TRUE(n.terminal_emitted());
  }
  // With usage: usage, then failed; open items stay open.
  {
    Normalizer n = responses();
    // Unlike a completed or incomplete ending, a declared failure leaves the message without a
    // completion event, while usage is still reported first. The message contains a request id so
    // that the masking of the detail can be checked.
    auto out = feed_frames(
        n, frames({kMessageAdded,
                   R"({"type":"response.failed","response":{"status":"failed","error":{"code":"server_error","message":"The model failed on request req_0123456789abcdef."},"usage":{"input_tokens":4,"output_tokens":0}}})"}));
    ASSERT_FALSE(out.failure);
    EXPECT_EQ(out.kinds(), "provider_output_item_started,usage,failed");
    const errors::Failure* f = out.failed();
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->provider_detail);
    // The provider's request id never reaches the detail unmasked.
    EXPECT_EQ(f->provider_detail->find("req_0123456789abcdef"), std::string::npos);
    // The detail is the error code, a colon and the message with the id masked, and the whole is
    // held to at most 240 bytes.
    EXPECT_TRUE(f->provider_detail->starts_with("server_error: "));
    EXPECT_LE(f->provider_detail->size(), 240u);
  }
  // The "error" event: numeric codes in decimal, else the error type.
  {
    Normalizer n = responses();
    // The code is a JSON number here and still becomes the prefix "429". It also sets the failure
    // class to throttled. Code and message stand at the top level of the frame, while the next
    // block has them inside an error object.
    auto out = feed_frames(
        n, frames({R"({"type":"error","code":429,"message":"Rate limit reached","param":null})"}));
    ASSERT_FALSE(out.failure);
    ASSERT_NE(out.failed(), nullptr);
    EXPECT_EQ(out.failed()->failure_class, errors::FailureClass::throttled);
    EXPECT_EQ(out.failed()->provider_detail, "429: Rate limit reached");
  }
  {
    Normalizer n = responses();
    // There is no code, so the error type serves as the prefix. The error event is a terminal, so
    // the text after it is ignored and the kinds hold a single entry.
    auto out = feed_frames(
        n, frames({R"({"type":"error","error":{"type":"server_error","message":"Something broke"}})",
                   text_delta("ignored")}));
    ASSERT_FALSE(out.failure);
    EXPECT_EQ(out.kinds(), "failed");
    EXPECT_EQ(out.failed()->provider_detail, "server_error: Something broke");
  }
  // Encrypted reasoning the provider cannot verify is marked for repair.
  {
    Normalizer n = responses();
    // The flag lets a caller tell this failure from other provider errors without parsing the
    // message, which matters because the rejected input is reasoning sent back from an earlier
    // response.
    auto out = feed_frames(
        n, frames({R"({"type":"error","code":"invalid_encrypted_content","message":"The encrypted content for item rs_1 could not be verified."})"}));
    ASSERT_NE(out.failed(), nullptr);
    EXPECT_TRUE(out.failed()->encrypted_reasoning_rejected);
  }
  for (const auto& line : diag.taken()) {
    EXPECT_TRUE(line.find("\"event\":\"provider_declared_failure\"") != std::string::npos) << line;
    EXPECT_TRUE(line.find("\"dialect\":\"openai_responses\"") != std::string::npos) << line;
  }
}

TEST(ResponsesFeed, TerminalClosesOpenItemsBeforeUsage) {
  Normalizer n = responses();
  auto out = feed_frames(
      n, frames({kMessageAdded, text_delta("hi"),
                 R"({"type":"response.output_item.added","output_index":1,"item":{"id":"ci_1","type":"code_interpreter_call","status":"in_progress","code":""}})",
                 R"({"type":"response.code_interpreter_call_code.delta","output_index":1,"item_id":"ci_1","delta":"x = 1"})",
                 kCompleted}));
  ASSERT_FALSE(out.failure);
  auto json = out.json();
  // The size is asserted before entries 4 and 5 are read. Entries 0 to 3 are the streamed part, 4
  // and 5 close the message and the hosted item in index order, and 6 and 7 are usage and the
  // terminal.
  ASSERT_EQ(json.size(), 8u);
  EXPECT_EQ(json[4], R"({"kind":"provider_output_item_completed","output_index":0,"item_type":"message","item_id":"msg_1","status":"completed"})");
  // The hosted item closes as it was added; progress does not change it.
  EXPECT_EQ(json[5], R"({"kind":"hosted_tool_item_completed","output_index":1,"item_id":"ci_1","item_type":"code_interpreter_call","item":"{\"id\":\"ci_1\",\"type\":\"code_interpreter_call\",\"status\":\"in_progress\",\"code\":\"\"}"})");
  EXPECT_EQ(out.kinds(),
            "provider_output_item_started,provider_text_delta,hosted_tool_item_started,"
            "hosted_tool_item_progress,provider_output_item_completed,hosted_tool_item_completed,"
            "usage,completed");
}

TEST(ResponsesFeed, StreamCutShortClosesItemsIncomplete) {
  testing_support::DiagCapture diag;
  Normalizer n = responses();
  // Three items are open when the frames run out: a message, a call with the whole object {"a":1},
  // and a call that never received arguments. Each takes a different path when the stream ends.
  auto out = feed_frames(n, frames({kMessageAdded, text_delta("Hello"),
                                    function_added(1, "fc_1", "call_a", "f"),
                                    arguments_delta(1, "fc_1", R"({\"a\":1})"),
                                    function_added(2, "fc_2", "call_b", "g")}));
  ASSERT_FALSE(out.failure);
  // Since output was already seen, the missing terminal is not an error: the result holds events
  // that close the stream as incomplete.
  auto end = n.on_stream_end();
  ASSERT_TRUE(end);
  testing_support::FeedOutcome closing;
  // The closing events are moved into a FeedOutcome so that kinds() and json() can be used on
  // them; the contents of end must not be read after this.
  closing.events = std::move(*end);
  // The whole call completes, the argument-less one is dropped silently.
  EXPECT_EQ(closing.kinds(),
            "provider_output_item_completed,provider_output_item_completed,"
            "provider_output_item_completed,tool_call_completed,incomplete");
  // Whole arguments make the call usable even though its item was never finished, so it completes
  // and carries the status incomplete. It stands at entry 3 because the three item completions
  // come first.
  EXPECT_EQ(closing.json()[3], R"({"kind":"tool_call_completed","index":1,"call_id":"call_a","name":"f","raw_arguments":"{\"a\":1}","item_id":"fc_1","status":"incomplete"})");
  // open_tools is 2 because both calls were open when the stream ended, including the one that is
  // then dropped. The verdict repeats the terminal that was chosen.
  EXPECT_EQ(diag.taken(),
            (Lines{diag_line(R"({"event":"stream_ended_without_terminal_after_output","dialect":"openai_responses","open_tools":2,"verdict":"incomplete"})")}));
}

TEST(ResponsesFeed, HeldEntryBudget) {
  Normalizer n = responses();
  std::vector<sse::SseEvent> bindings;
  // Each delta names a new index and a new item id, so each one binds another entry: indexes 0 to
  // 4095 use up the 4096 that may be held. The check below shows that the last of them still fits.
  for (int i = 0; i < 4096; ++i) bindings.push_back(frame(text_delta("x", i, "m" + std::to_string(i))));
  auto filled = feed_frames(n, bindings);
  ASSERT_FALSE(filled.failure);
  // A message, a hosted item and a reasoning part are each tried, because they draw on the same
  // limit. Counting them separately would let a stream hold several times as much.
  for (const std::string& next :
       {text_delta("x", 5000, "m"),
        std::string(R"({"type":"response.output_item.added","output_index":5000,"item":{"id":"ws","type":"web_search_call"}})"),
        std::string(R"({"type":"response.reasoning_summary_text.delta","output_index":6000,"summary_index":0,"item_id":"rs","delta":"x"})")}) {
    auto out = feed_frames(n, frames({next}));
    ASSERT_TRUE(out.failure) << next;
    EXPECT_EQ(out.failure->safe_message, "provider output exceeded the gateway response limit");
    EXPECT_EQ(out.failure->failure_class, errors::FailureClass::provider_internal);
    // Failover is refused here, in contrast to the malformed-stream failures, since the limit
    // belongs to the gateway and not to the deployment that answered.
    EXPECT_FALSE(out.failure->failover_eligible);
  }
  // An index already bound still takes text.
  EXPECT_FALSE(feed_frames(n, frames({text_delta("y", 7, "m7")})).failure);
}

TEST(ResponsesFeed, ByteBudgetChargesBeforeLookingUpTheCall) {
  // Orphan deltas fail, yet their bytes stay charged: 64 MiB fit exactly,
  // one byte more does not, and nothing fits after that.
  Normalizer n = responses();
  // 1 << 20 is 1,048,576 bytes, so 64 rounds charge 67,108,864. No call was ever started, so each
  // round fails as an orphan, and that message proves the budget had not yet run out.
  const std::string mib(1 << 20, 'a');
  for (int i = 0; i < 64; ++i) {
    auto out = feed_frames(n, frames({arguments_delta(0, "fc_1", mib)}));
    ASSERT_TRUE(out.failure);
    ASSERT_EQ(out.failure->safe_message, "provider emitted arguments before a tool start") << i;
  }
  // An empty delta adds 0 bytes, so with the budget exactly full it passes the charge and reaches
  // the lookup, which gives the orphan message. The limit is therefore inclusive.
  EXPECT_EQ(feed_frames(n, frames({arguments_delta(0, "fc_1", "")})).failure->safe_message,
            "provider emitted arguments before a tool start");
  // The order matters. "a" brings the total to one byte over, and that charge is kept although the
  // frame fails. The empty delta that was accepted by the budget a moment ago is now refused,
  // because the total is already above the limit.
  for (const std::string& next : {arguments_delta(0, "fc_1", "a"), arguments_delta(0, "fc_1", "")}) {
    auto out = feed_frames(n, frames({next}));
    ASSERT_TRUE(out.failure);
    EXPECT_EQ(out.failure->safe_message, "provider output exceeded the gateway response limit");
  }
}

TEST(ResponsesFeed, ProbabilityRecordsWhenRequested) {
  Normalizer n = responses();
  // Must be set before the frames are fed: records are read as each frame arrives, and without the
  // request they are skipped altogether.
  n.set_responses_logprobs_wanted(true);
  const std::string records = R"([{"token":"Hi","logprob":-0.1,"bytes":[72,105],"top_logprobs":[]}])";
  // The same records can arrive at five stages, and each is forwarded with its own phase: delta,
  // text_done, content_part_done, item_done and terminal. In the last frame the items have no
  // output_index and the first content entry is a plain string, which has no records but still
  // takes up a position.
  auto out = feed_frames(
      n, frames({kMessageAdded,
                 R"({"type":"response.output_text.delta","output_index":0,"item_id":"msg_1","content_index":0,"delta":"Hi","logprobs":)" + records + "}",
                 // Records alone, with an empty delta.
                 R"({"type":"response.output_text.delta","output_index":0,"item_id":"msg_1","content_index":0,"delta":"","logprobs":[]})",
                 R"({"type":"response.output_text.done","output_index":0,"item_id":"msg_1","content_index":0,"text":"Hi","logprobs":)" + records + "}",
                 R"({"type":"response.content_part.done","output_index":0,"item_id":"msg_1","content_index":0,"part":{"type":"output_text","text":"Hi","logprobs":null}})",
                 R"({"type":"response.output_item.done","output_index":0,"item":{"id":"msg_1","type":"message","status":"completed","content":[{"type":"output_text","text":"Hi","logprobs":)" + records + "}]}}",
                 R"({"type":"response.completed","response":{"status":"completed","output":[{"type":"reasoning","id":"rs"},{"type":"message","id":"msg_1","content":["skip",{"type":"output_text","logprobs":null}]}]}})"}));
  ASSERT_FALSE(out.failure) << out.failure->safe_message;
  // Records come before the text they describe, and before the item completion. An empty list and
  // null are both passed on as they are. The terminal entry reads output_index 1 and content_index
  // 1 from positions in the arrays: the reasoning item and the "skip" string each occupy position
  // 0.
  EXPECT_EQ(out.json(),
            (Lines{
                R"({"kind":"provider_output_item_started","output_index":0,"item_type":"message","item_id":"msg_1","status":"in_progress"})",
                R"({"kind":"provider_responses_logprobs","output_index":0,"item_id":"msg_1","content_index":0,"phase":"delta","records":[{"token":"Hi","logprob":-0.1,"bytes":[72,105],"top_logprobs":[]}]})",
                R"({"kind":"provider_text_delta","output_index":0,"item_id":"msg_1","text":"Hi"})",
                R"({"kind":"provider_responses_logprobs","output_index":0,"item_id":"msg_1","content_index":0,"phase":"delta","records":[]})",
                R"({"kind":"provider_responses_logprobs","output_index":0,"item_id":"msg_1","content_index":0,"phase":"text_done","records":[{"token":"Hi","logprob":-0.1,"bytes":[72,105],"top_logprobs":[]}]})",
                R"({"kind":"provider_responses_logprobs","output_index":0,"item_id":"msg_1","content_index":0,"phase":"content_part_done","records":null})",
                R"({"kind":"provider_responses_logprobs","output_index":0,"item_id":"msg_1","content_index":0,"phase":"item_done","records":[{"token":"Hi","logprob":-0.1,"bytes":[72,105],"top_logprobs":[]}]})",
                R"({"kind":"provider_output_item_completed","output_index":0,"item_type":"message","item_id":"msg_1","status":"completed"})",
                R"({"kind":"provider_responses_logprobs","output_index":1,"item_id":"msg_1","content_index":1,"phase":"terminal","records":null})",
                R"({"kind":"completed"})",
            }));
}

TEST(ResponsesFeed, ProbabilityRecordFailures) {
  struct Case {
    std::string frame;
    std::string failure;
    // The expected failover_eligible value. It separates records that the provider sent malformed
    // from records whose shape the gateway does not support.
    bool failover;
  };
  // Null is rejected in output_text.done, though a content part may carry it. A record needs its
  // logprob, and an entry in top_logprobs needs its token. An object in place of the list, inside
  // a completed item, is reported as an unsupported shape and is not eligible for failover. The
  // last row shows that an explicit output_index in the terminal is validated instead of falling
  // back to the position.
  const Case cases[] = {
      {R"({"type":"response.output_text.delta","output_index":0,"item_id":"m","delta":"x","logprobs":[{"token":"x"}]})",
       "OpenAI Responses probability records are invalid", true},
      {R"({"type":"response.output_text.done","output_index":0,"item_id":"m","text":"x","logprobs":null})",
       "OpenAI Responses probability records are invalid", true},
      {R"({"type":"response.content_part.done","output_index":0,"item_id":"m","part":{"logprobs":[{"token":"x","logprob":0,"top_logprobs":[{"logprob":0}]}]}})",
       "OpenAI Responses probability records are invalid", true},
      {R"({"type":"response.output_item.done","output_index":0,"item":{"id":"m","type":"message","content":[{"logprobs":{}}]}})",
       "Responses probability records exceeded the supported shape", false},
      {R"({"type":"response.completed","response":{"output":[{"type":"message","id":"m","output_index":-1}]}})",
       "OpenAI output_index must be a non-negative integer", true},
  };
  for (const Case& c : cases) {
    Normalizer n = responses();
    n.set_responses_logprobs_wanted(true);
    auto out = feed_frames(n, frames({c.frame}));
    ASSERT_TRUE(out.failure) << c.frame;
    EXPECT_EQ(out.failure->safe_message, c.failure);
    EXPECT_EQ(out.failure->failover_eligible, c.failover);
  }
  // Not requested: records are never read.
  Normalizer n = responses();
  // Three frames that failed above now run in sequence on one normalizer and describe a single
  // item, m: the delta opens it, the text done is silent and the item done closes it. The bad
  // records change nothing, since no one asked for them.
  auto out = feed_frames(n, frames({cases[0].frame, cases[1].frame, cases[3].frame}));
  ASSERT_FALSE(out.failure);
  EXPECT_EQ(out.kinds(),
            "provider_output_item_started,provider_text_delta,provider_output_item_completed");
}

}  // namespace

// Folding captured streams into the final response object, per protocol,
// with the completed and succeeded flags, and classifying JSON bodies.

#include <string>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "capture/projection/captured_response.h"
#include "support/capture_json.h"

namespace {

using capture::projection::CapturedResponse;
using capture::record::Protocol;
using testing_support::compact;
using testing_support::json;

// Outcome of folding one stream, detached from the objects that produced it. The value is kept as
// compact JSON text, so the tests compare key order and number spelling as well as content. The
// two flags are copied separately because neither implies the other: an incomplete response can
// succeed, and a completed one can carry an error.
struct Projected {
  std::string value;
  bool completed;
  bool succeeded;
};

// The frames text must parse to a JSON array, because get_array() requires one and does no
// conversion. The parsed value stays in a named local so that it outlives the response built from
// its array, and the result is turned into text before both are destroyed.
Projected project(Protocol protocol, const char* frames, bool annotate = true) {
  boost::json::value v = json(frames);
  CapturedResponse r = CapturedResponse::sse(protocol, v.get_array(), annotate);
  return {compact(r.value()), r.completed, r.succeeded};
}

// append() merges a value into one key and reports whether it could. Strings concatenate, arrays
// extend, a missing key is created, and null changes nothing. Any other pair passes only when both
// sides are equal, so 1 onto 1 is accepted and 2 onto 1 is refused. A key that holds null is not
// treated as missing: adding 1 to it fails.
TEST(CaptureProjection, MergeRule) {
  struct Case {
    const char* object;
    const char* value;
    bool ok;
    const char* after;
  } cases[] = {
      {R"({"k":"ab"})", R"("cd")", true, R"({"k":"abcd"})"},
      {R"({"k":[1]})", R"([2,3])", true, R"({"k":[1,2,3]})"},
      {R"({"k":1})", "null", true, R"({"k":1})"},
      {R"({})", R"({"a":1})", true, R"({"k":{"a":1}})"},
      {R"({"k":[1]})", R"("x")", false, R"({"k":[1]})"},
      {R"({"k":"x"})", "[1]", false, R"({"k":"x"})"},
      {R"({"k":1})", "2", false, R"({"k":1})"},
      {R"({"k":1})", "1", true, R"({"k":1})"},
      {R"({"k":null})", "1", false, R"({"k":null})"},
  };
  // The object is parsed afresh for each row because append() edits it in place. The text is
  // checked on refused rows too, so a failed merge has to leave the object as it was.
  for (const auto& c : cases) {
    boost::json::value o = json(c.object);
    EXPECT_EQ(capture::projection::append(o.get_object(), "k", json(c.value)), c.ok) << c.object << c.value;
    EXPECT_EQ(compact(o), c.after);
  }
}

// The value comes from the response object of the closing event, not from a merge of all events:
// the in_progress status of the first row is gone from its result. A stream with no closing event
// gives only the capture_incomplete marker. In the failed row the provider's error object is
// replaced by a fixed string, while a separate error event keeps its object and is added to the
// later completed response.
TEST(CaptureProjection, ResponsesStreams) {
  struct Case {
    const char* frames;
    const char* value;
    // The rows cover all four combinations of the flags. An incomplete response is false and true,
    // and a completed response after an error event is true and false.
    bool completed;
    bool succeeded;
  } cases[] = {
      {R"([{"type":"response.created","response":{"status":"in_progress"}},
           {"type":"response.completed","response":{"id":"r","status":"completed"}}])",
       R"({"id":"r","status":"completed"})", true, true},
      {R"([{"type":"response.incomplete","response":{"status":"incomplete"}}])", R"({"status":"incomplete"})",
       false, true},
      {R"([{"type":"response.failed","response":{"status":"failed","error":{"code":"x"}}}])",
       R"({"status":"failed","error":"provider stream error"})", false, false},
      {R"([{"type":"response.created","response":{}},{"type":"response.output_text.delta"}])",
       R"({"capture_incomplete":true})", false, false},
      {R"([{"type":"error","error":{"message":"m"}},{"type":"response.completed","response":{"status":"completed"}}])",
       R"({"status":"completed","error":{"message":"m"}})", true, false},
  };
  for (const auto& c : cases) {
    Projected p = project(Protocol::responses, c.frames);
    EXPECT_EQ(p.value, c.value) << c.frames;
    EXPECT_EQ(p.completed, c.completed) << c.frames;
    EXPECT_EQ(p.succeeded, c.succeeded) << c.frames;
  }
}

// For a whole JSON body only the flags are worked out. An empty stop_reason means not completed
// but still succeeded, and an error member spoils success even when it is an empty object. For
// chat, one choice with an empty finish_reason clears both flags, as does an empty choices array.
// For responses, a failed type overrides a completed status for success only, and a type that is
// not a string is ignored.
TEST(CaptureProjection, JsonBodiesAreClassifiedUnchanged) {
  struct Case {
    Protocol protocol;
    const char* body;
    bool completed;
    bool succeeded;
  } cases[] = {
      {Protocol::messages, R"({"type":"message","content":[],"stop_reason":""})", false, true},
      {Protocol::messages, R"({"type":"message","content":[],"stop_reason":"end_turn"})", true, true},
      {Protocol::messages, R"({"type":"message","content":[],"stop_reason":"end_turn","error":{}})", true, false},
      {Protocol::chat_completions, R"({"choices":[{"finish_reason":"stop"}]})", true, true},
      {Protocol::chat_completions, R"({"choices":[{"finish_reason":"stop"},{"finish_reason":""}]})", false, false},
      {Protocol::chat_completions, R"({"choices":[]})", false, false},
      {Protocol::responses, R"({"status":"incomplete"})", false, true},
      {Protocol::responses, R"({"status":"completed","type":"response.failed"})", true, false},
      {Protocol::responses, R"({"status":"completed","type":7})", true, true},
      {Protocol::responses, "[1]", false, false},
  };
  for (const auto& c : cases) {
    boost::json::value body = json(c.body);
    CapturedResponse r = CapturedResponse::json(c.protocol, body);
    // Compares addresses, not contents: the response must expose the caller's own value without
    // copying it. The body therefore has to outlive the response.
    EXPECT_EQ(&r.value(), &body);
    EXPECT_EQ(r.completed, c.completed) << c.body;
    EXPECT_EQ(r.succeeded, c.succeeded) << c.body;
  }
}

// Usage is split on purpose between the first and the message_delta frame, and the text between
// two deltas, so the expected result can only come from merging. The ping in the middle must
// neither add anything nor spoil the stream.
constexpr const char* kMessagesStream = R"([
  {"type":"message_start","message":{"id":"m","type":"message","role":"assistant","content":[],"model":"x","stop_reason":null,"usage":{"input_tokens":3}}},
  {"type":"ping"},
  {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}},
  {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}},
  {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}},
  {"type":"content_block_stop","index":0},
  {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}},
  {"type":"message_stop"}])";

// The result starts as the message from message_start and is filled in by later frames: "Hel" and
// "lo" join in block 0, output_tokens lands beside input_tokens, and end_turn replaces the null
// stop_reason. Because text is compared, the place of usage at the front is part of the
// expectation, although message_start sends it last.
TEST(CaptureProjection, MessagesStreamFoldsIntoTheMessage) {
  Projected p = project(Protocol::messages, kMessagesStream);
  EXPECT_EQ(p.value,
            R"({"usage":{"input_tokens":3,"output_tokens":2},"id":"m","type":"message","role":"assistant",)"
            R"("content":[{"type":"text","text":"Hello"}],"model":"x","stop_reason":"end_turn"})");
  EXPECT_TRUE(p.completed);
  EXPECT_TRUE(p.succeeded);
}

// The number 18446744073709551616 is cut across two fragments, so they must be joined before
// parsing. It is one above the largest unsigned 64-bit integer, so the parsed input holds a double
// and prints in exponent form. Annotation keeps the joined source text beside it, which is the
// only place where the original digits survive.
TEST(CaptureProjection, MessagesToolInputs) {
  const char* frames = R"([
    {"type":"message_start","message":{"type":"message","content":[]}},
    {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","input":{},"name":"f"}},
    {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"n\":1844674407"}},
    {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"3709551616}"}},
    {"type":"content_block_stop","index":0},
    {"type":"message_delta","delta":{"stop_reason":"tool_use"}},
    {"type":"message_stop"}])";
  Projected annotated = project(Protocol::messages, frames, true);
  EXPECT_NE(annotated.value.find(R"("input":{"n":1.8446744073709552e+19})"), std::string::npos) << annotated.value;
  EXPECT_NE(annotated.value.find(R"("capture_input_source_json":"{\"n\":18446744073709551616}")"), std::string::npos);
  EXPECT_TRUE(annotated.succeeded);
  // Without annotation the source text must not appear in the value at all.
  Projected plain = project(Protocol::messages, frames, false);
  EXPECT_EQ(plain.value.find("capture_input_source_json"), std::string::npos);

  std::string broken = frames;
  // Swaps the 11 characters that end the second fragment for "oops", so the joined text is no
  // longer JSON. The input then stays the empty object from content_block_start, the raw text is
  // kept under capture_partial_input, and the stream no longer counts as succeeded.
  broken.replace(broken.find("3709551616}"), 11, "oops");
  Projected partial = project(Protocol::messages, broken.c_str());
  EXPECT_NE(partial.value.find(R"("input":{},"name":"f","capture_partial_input":"{\"n\":1844674407oops")"),
            std::string::npos)
      << partial.value;
  EXPECT_FALSE(partial.succeeded);
}

// Each bad stream breaks one ordering rule for blocks or frames and must lose its succeeded flag.
TEST(CaptureProjection, MessagesStreamsThatAreNotWellFormed) {
  const char* start = R"({"type":"message_start","message":{"type":"message","content":[]}})";
  // Wraps the middle frames in a valid opening and ending. The middle must not be empty, since a
  // comma is placed on both sides of it.
  auto stream = [&](const std::string& middle) {
    return std::string("[") + start + "," + middle +
           R"(,{"type":"message_delta","delta":{"stop_reason":"end_turn"}},{"type":"message_stop"}])";
  };
  const char* block0 = R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})";
  const char* block1 = R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})";
  const char* stop0 = R"({"type":"content_block_stop","index":0})";
  const char* stop1 = R"({"type":"content_block_stop","index":1})";
  const char* delta0 = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})";
  std::string ok = stream(std::string(block0) + "," + delta0 + "," + stop0);
  // This baseline shows that the wrapper itself is accepted, so a failure below comes from the
  // middle frames.
  EXPECT_TRUE(project(Protocol::messages, ok.c_str()).succeeded);

  // In order: block 1 before block 0, block 0 started twice, a delta after its stop, a delta with
  // no start, a block never stopped, a block stopped twice, a second message_start, an unknown
  // frame type, and a ping after message_stop. A ping is fine earlier in a stream, so the last row
  // is about position and not type.
  const std::string bad[] = {
      stream(std::string(block1) + "," + stop1 + "," + block0 + "," + stop0),
      stream(std::string(block0) + "," + block0 + "," + stop0),
      stream(std::string(block0) + "," + stop0 + "," + delta0),
      stream(std::string(delta0) + "," + stop0),
      stream(std::string(block0)),
      stream(std::string(block0) + "," + stop0 + "," + stop0),
      stream(std::string(start) + "," + block0 + "," + stop0),
      stream(std::string(block0) + "," + stop0 + R"(,{"type":"mystery"})"),
      std::string("[") + start + "," + block0 + "," + stop0 +
          R"(,{"type":"message_delta","delta":{"stop_reason":"end_turn"}},{"type":"message_stop"},{"type":"ping"}])",
  };
  for (const auto& frames : bad) EXPECT_FALSE(project(Protocol::messages, frames.c_str()).succeeded) << frames;

  // A delta for a block never started creates it in index order.
  Projected created = project(Protocol::messages, stream(std::string(delta0)).c_str());
  // The block has text but no type, because only content_block_start supplies the type.
  EXPECT_NE(created.value.find(R"("content":[{"text":"x"}])"), std::string::npos) << created.value;
}

// Each citations_delta carries a single citation, which is appended to a citations array on the
// block in arrival order. The error event is stored whole in the message. What was folded before
// the error is kept, but the stream ends without message_delta or message_stop, so neither flag is
// set.
TEST(CaptureProjection, MessagesCitationsAndErrors) {
  const char* frames = R"([
    {"type":"message_start","message":{"type":"message","content":[]}},
    {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}},
    {"type":"content_block_delta","index":0,"delta":{"type":"citations_delta","citation":{"n":1}}},
    {"type":"content_block_delta","index":0,"delta":{"type":"citations_delta","citation":{"n":2}}},
    {"type":"error","error":{"type":"overloaded_error"}}])";
  Projected p = project(Protocol::messages, frames);
  EXPECT_NE(p.value.find(R"("citations":[{"n":1},{"n":2}])"), std::string::npos) << p.value;
  EXPECT_NE(p.value.find(R"("error":{"type":"overloaded_error"})"), std::string::npos);
  EXPECT_FALSE(p.succeeded);
  EXPECT_FALSE(p.completed);
}

// The end marker is a plain JSON string among the objects. The usage arrives in a chunk whose
// choices array is empty, and created appears only in the first chunk, so both must be carried
// over to the final object.
constexpr const char* kChatStream = R"([
  {"id":"c1","object":"chat.completion.chunk","created":7,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]},
  {"id":"c1","model":"m","choices":[{"index":0,"delta":{"content":"Hel"}}]},
  {"id":"c1","model":"m","choices":[{"index":0,"delta":{"content":"lo","refusal":null},"finish_reason":"stop"}]},
  {"id":"c1","model":"m","choices":[],"usage":{"prompt_tokens":1}},
  "[DONE]"])";

// The deltas of choice 0 become one message, the object name loses its chunk suffix, and the null
// refusal leaves no key behind.
TEST(CaptureProjection, ChatStreamFoldsIntoOneCompletion) {
  Projected p = project(Protocol::chat_completions, kChatStream);
  EXPECT_EQ(p.value,
            R"({"id":"c1","object":"chat.completion","model":"m","created":7,"usage":{"prompt_tokens":1},)"
            R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}]})");
  EXPECT_TRUE(p.completed);
  EXPECT_TRUE(p.succeeded);

  std::string cut = kChatStream;
  // The last comma stands just before the end marker, so this removes the marker together with the
  // closing bracket, which the next line puts back. A finish_reason of stop alone is then not
  // enough for either flag.
  cut.erase(cut.rfind(','));
  cut += "]";
  Projected without_done = project(Protocol::chat_completions, cut.c_str());
  EXPECT_FALSE(without_done.completed);
  EXPECT_FALSE(without_done.succeeded);

  // The end marker by itself sets completed, but success also needs real content. Fields that no
  // chunk supplied are written as null.
  Projected only_done = project(Protocol::chat_completions, R"(["[DONE]"])");
  EXPECT_EQ(only_done.value, R"({"id":null,"object":"chat.completion","model":null,"created":null,"choices":[]})");
  EXPECT_TRUE(only_done.completed);
  EXPECT_FALSE(only_done.succeeded);
}

// Choice 1 arrives before choice 0, and the fragments of the two tool calls alternate. Both levels
// are matched by index and not by arrival: call 0 joins "" and "{}", call 1 joins "{" and "}", and
// the choices come out sorted. The index of a tool call is dropped from the result, and the
// assistant role is filled in although no delta sent one.
TEST(CaptureProjection, ChatToolCallsAndInterleavedChoices) {
  const char* frames = R"([
    {"id":"c","model":"m","choices":[{"index":1,"delta":{"content":"b"},"finish_reason":"stop"}]},
    {"id":"c","model":"m","choices":[{"index":0,"delta":{"tool_calls":[
       {"index":0,"id":"t0","type":"function","function":{"name":"f","arguments":""}}]}}]},
    {"id":"c","model":"m","choices":[{"index":0,"delta":{"tool_calls":[
       {"index":1,"id":"t1","type":"function","function":{"name":"g","arguments":"{"}}]}}]},
    {"id":"c","model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]},
    {"id":"c","model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"}"}}]},"finish_reason":"tool_calls"}]},
    "[DONE]"])";
  Projected p = project(Protocol::chat_completions, frames);
  EXPECT_EQ(p.value,
            R"({"id":"c","object":"chat.completion","model":"m","created":null,"choices":[)"
            R"({"index":0,"message":{"role":"assistant","tool_calls":[)"
            R"({"type":"function","function":{"name":"f","arguments":"{}"},"id":"t0"},)"
            R"({"type":"function","function":{"name":"g","arguments":"{}"},"id":"t1"}]},"finish_reason":"tool_calls"},)"
            R"({"index":1,"message":{"role":"assistant","content":"b"},"finish_reason":"stop"}]})");
  EXPECT_TRUE(p.succeeded);
}

// Streams that break the chunk rules still give a value, but not success.
TEST(CaptureProjection, ChatStreamsThatAreNotWellFormed) {
  Projected merge = project(Protocol::chat_completions, R"([
    {"id":"c","model":"m","choices":[{"index":0,"delta":{"content":["part"]}}]},
    {"id":"c","model":"m","choices":[{"index":0,"delta":{"content":"text"},"finish_reason":"stop"}]},
    "[DONE]"])");
  EXPECT_FALSE(merge.succeeded);
  // The text cannot be merged into the array already held as content. The finish_reason of that
  // same chunk is then not applied and stays null.
  EXPECT_NE(merge.value.find(R"("finish_reason":null)"), std::string::npos) << merge.value;

  // A chunk with no choices key still passes its usage and error on to the result, and choices is
  // written as an empty array.
  Projected no_choices = project(Protocol::chat_completions, R"([
    {"id":"c","model":"m","usage":{"t":1},"error":{"message":"boom"}},
    "[DONE]"])");
  EXPECT_EQ(no_choices.value,
            R"({"id":"c","object":"chat.completion","model":"m","created":null,"error":{"message":"boom"},)"
            R"("usage":{"t":1},"choices":[]})");
  EXPECT_FALSE(no_choices.succeeded);

  // Neither a stream with a chunk that has no id nor one with a string frame other than the end
  // marker succeeds.
  EXPECT_FALSE(project(Protocol::chat_completions, R"([{"model":"m","choices":[]},"[DONE]"])").succeeded);
  EXPECT_FALSE(project(Protocol::chat_completions, R"([{"id":"c","model":"m","choices":[]},"other","[DONE]"])").succeeded);
}

}  // namespace

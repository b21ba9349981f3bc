// The Responses envelope readers and the non-streamed Responses body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "encode_responses/aggregate/response_body.h"
#include "encode_responses/envelope/envelope.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "support/event_builders.h"
#include "support/responses_frames.h"

namespace {

using encode_responses::envelope::parse_envelope;
using encode_responses::envelope::read_envelope;
using encode_responses::envelope::ResponsesEnvelope;
using encode_responses::aggregate::completed_responses_body_with_gateway_tools;
using events::Event;
using namespace testing_support;

// An empty object, an empty array, padding around the object, and an object with members the
// reader does not take must all compare equal to default_envelope(). Sending reasoning_displayed
// as true changes nothing, because the default has that flag false and the result still equals it.
// Code that wants the flag has to set it on the struct.
TEST(ResponsesEnvelope, EmptyFormsGiveTheDefault) {
  const ResponsesEnvelope def = ResponsesEnvelope::default_envelope();
  EXPECT_TRUE(def.parallel_tool_calls);
  // Reasoning defaults to an object with two null members, not to null. An envelope sent with an
  // explicit null is therefore different from one that leaves the member out.
  EXPECT_EQ(jsonio::compact_json(def.reasoning), R"({"effort":null,"summary":null})");
  EXPECT_EQ(def.tool_choice, "auto");
  EXPECT_EQ(jsonio::compact_json(def.tools), "[]");
  EXPECT_FALSE(def.reasoning_output_exposed || def.reasoning_displayed || def.reasoning_summaries_suppressed);
  for (const char* text : {"{}", "[]", " {} ", R"({"reasoning_displayed":true,"unknown":[1]})"}) {
    auto read = parse_envelope(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, def) << text;
  }
  // The second reader starts from an already parsed value, so it is checked separately. An empty
  // array has to give the same default as the text forms.
  auto value = read_envelope(boost::json::array());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, def);
}

// Explicit values are not normalised. A null tool_choice stays null instead of turning into
// "auto", "12" stays a string, metadata keeps b before a, and the repeated "x" in
// ignored_parameters is kept twice.
TEST(ResponsesEnvelope, MembersAreKeptAsGiven) {
  auto read = parse_envelope(
      R"({"tool_choice":null,"tools":null,"reasoning":null,"parallel_tool_calls":false,"max_output_tokens":"12",)"
      R"("metadata":{"b":1,"a":2},"ignored_parameters":["x","x"],"include_encrypted_reasoning":true})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(read->tool_choice.is_null());
  EXPECT_TRUE(read->tools.is_null());
  EXPECT_TRUE(read->reasoning.is_null());
  EXPECT_FALSE(read->parallel_tool_calls);
  EXPECT_EQ(read->max_output_tokens, "12");
  EXPECT_EQ(jsonio::compact_json(read->metadata), R"({"b":1,"a":2})");
  EXPECT_EQ(read->ignored_parameters, (std::vector<std::string>{"x", "x"}));
  EXPECT_TRUE(read->include_encrypted_reasoning);

  // An envelope may also be an array whose elements are matched by position. Here the second
  // element sets parallel_tool_calls to false, and the positions after the end of the short array
  // take their defaults, as tool_choice does.
  auto positional = parse_envelope("[null,false]");
  ASSERT_TRUE(positional);
  EXPECT_FALSE(positional->parallel_tool_calls);
  EXPECT_TRUE(positional->metadata.is_null());
  EXPECT_EQ(positional->tool_choice, "auto");
}

// Messages are matched as substrings, so a case can leave out the position that follows. The first
// case pins it: counting from 1, the brace is column 1, the quoted key fills 2 to 22, the colon is
// 23, and null begins at 24.
TEST(ResponsesEnvelope, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"parallel_tool_calls":null})", "invalid type: null, expected a boolean at line 1 column 24"},
      {R"({"ignored_parameters":[1]})", "invalid type: integer, expected a string"},
      {R"({"ignored_parameters":null})", "invalid type: null, expected a sequence"},
      {R"({"tools":[],"tools":[]})", "duplicate field `tools`"},
      {"[null,true,null,null,null,[],null,null,null,null,false,1]", "invalid length 12"},
      {"5", "invalid type: integer, expected struct ResponsesEnvelope"},
      {"{} x", "trailing characters"},
      {"not json", "expected"},
  };
  for (const Case& c : cases) {
    auto read = parse_envelope(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().text().find(c.message), std::string::npos) << c.text << " -> " << read.error().text();
  }
  // The same twelve elements go through the value reader. Its wording is compared in full here,
  // whereas the text case above looks only for the leading "invalid length 12".
  auto value = read_envelope(*jsonio::parse("[null,true,null,null,null,[],null,null,null,null,false,1]"));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message, "invalid length 12, expected fewer elements in array");
}

// Supplies the fixed request id, model and creation time, and leaves the three optional gateway
// arguments empty, so that a test varies only the events and the envelope. The tests compare the
// result with what run_responses streams for the same events.
common::Expected<encode::AggregatedCompletion, errors::PublicError> body(const std::vector<Event>& events,
                                                                         ResponsesEnvelope envelope = {}) {
  return completed_responses_body_with_gateway_tools("req-1", "m", kCreated, std::move(envelope), events,
                                                     std::nullopt, std::nullopt, std::nullopt);
}

TEST(ResponsesBody, EqualsTheStreamedTerminalResponse) {
  const std::vector<Event> events = {text("Hi"), usage(3, 2), completed()};
  auto done = body(events);
  ASSERT_TRUE(done);
  ResponsesRun streamed = run_responses(events);
  // Comparing JSON values ignores member order, as Boost.JSON object equality does. The loop at
  // the end of this test compares serialised text instead, which also fixes the order.
  EXPECT_EQ(done->body, boost::json::value(last_response(streamed.frames)));
  ASSERT_TRUE(done->kept_usage);
  EXPECT_EQ(done->kept_usage->input_tokens, 3u);
  EXPECT_FALSE(done->failure);
  EXPECT_FALSE(done->incomplete);

  // The stream's terminal borrows what the items and the envelope keep; the
  // body holds copies of its own: one object for every kind of item, text of
  // 1- to 4-byte characters and escapes, and every value the envelope echoes.
  using K = events::ProviderOutputItemKind;
  using S = events::ProviderOutputItemStatus;
  auto envelope = parse_envelope(
      R"({"metadata":{"agent":"caf\u00e9","ключ":"值😀","quote":"a\"b\\c\u0001"},"temperature":0.7,)"
      R"("top_p":1,"reasoning":{"effort":"low","summary":"auto"},"tool_choice":{"type":"function","name":"f"},)"
      R"("tools":[{"type":"function","name":"f","description":"é€😀"}],"max_output_tokens":4096,)"
      R"("previous_response_id":"resp_é","include_encrypted_reasoning":true})");
  ASSERT_TRUE(envelope) << envelope.error().text();
  const boost::json::value records = boost::json::array{boost::json::object{{"token", "é"}, {"logprob", -0.5}}};
  // Each inner list is a whole stream with its own terminal; the fourth ends incomplete, so that
  // ending is compared too. In the third, the two argument fragments join to exactly the text
  // given at completion, because a completion that differs from the streamed bytes is refused.
  const std::vector<std::vector<Event>> cases = {
      {text("caf\xc3\xa9 "), text("\xe2\x82\xac\xf0\x9f\x98\x80 \"q\" \\ \x01\n"), usage(3, 2), completed()},
      {text("Hello"), refusal("no \xe2\x82\xac"), completed()},
      {thinking(0, "why \xf0\x9f\x98\x80"), Event::EncryptedReasoning{5, "rs_1", "sealed"},
       tool_start(1, "call_1", "f"), tool_args(1, "{\"a\":"), tool_args(1, "\"\xc3\xa9\"}"),
       tool_done(1, "call_1", "f", "{\"a\":\"\xc3\xa9\"}"), completed()},
      {Event::ProviderOutputItemStarted{3, K::message, "pm", S::in_progress, std::nullopt},
       Event::ProviderResponsesLogprobs{3, 0, "pm", "text_done", records}, Event::ProviderTextDelta{3, "pm", "\xc3\xa9"},
       Event::ProviderTextAnnotation{3, "pm", R"({"type":"file_citation","index":0})"},
       Event::ProviderOutputItemCompleted{3, K::message, "pm", S::completed, std::nullopt}, text("after"),
       incomplete()},
      {Event::HostedToolItemStarted{9, "ws_1", "web_search_call", R"({"id":"ws_1","type":"web_search_call"})"},
       Event::HostedToolItemCompleted{9, "ws_1", "web_search_call",
                                      R"({"id":"ws_1","type":"web_search_call","status":"completed","q":"é"})"},
       text("x"), completed()},
  };
  for (const std::vector<Event>& c : cases) {
    auto whole = body(c, *envelope);
    ASSERT_TRUE(whole) << whole.error().message;
    const ResponsesRun run = run_responses(c, *envelope);
    // The run must have ended without an error before its last frame can be read as the terminal
    // response.
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(jsonio::compact_json(whole->body), jsonio::compact_json(last_response(run.frames)));
  }
}

// A stream that ends without a terminal event is an error and not an empty or partial body,
// whether it held no events or only text.
TEST(ResponsesBody, MissingTerminalAndKeptUsage) {
  for (const std::vector<Event>& events : {std::vector<Event>{}, std::vector<Event>{text("a"), text("b")}}) {
    auto done = body(events);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().status_code, 502);
    EXPECT_EQ(done.error().code, "all_routes_failed");
    EXPECT_EQ(done.error().message, "Provider stream ended without a terminal result.");
  }
  // The first usage report supplies the input count: 5 is kept although a later report says 7. An
  // incomplete finish still counts as a terminal, so a body is returned with that status.
  auto done = body({usage(5, 6), usage(7, std::nullopt), incomplete()});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->kept_usage->input_tokens, 5u);
  EXPECT_TRUE(done->incomplete);
  EXPECT_EQ(done->body.at("status"), "incomplete");
}

TEST(ResponsesBody, FailureIsReturnedWithoutEncodingAndToolNamesStillCollected) {
  // The image would be refused by the encoder: it never runs.
  auto done = body({tool_start(0, "c", "f"), tool_done(0, "c", "f", "{}"), Event::Image{"x"},
                    provider_failed("broke")});
  // A provider failure comes back as a successful result whose failure member is set, so callers
  // must look at that member before using the body, which is null. The name "f" shows that tool
  // names are gathered without the encoder.
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->body.is_null());
  ASSERT_TRUE(done->failure);
  EXPECT_EQ(done->failure->safe_message, "broke");
  EXPECT_EQ(done->tool_names, (std::vector<std::string>{"f"}));
}

// Two calls of "f" give a single entry at the place of the first completion. The hosted
// code_interpreter_call is listed under its item type, while image_generation is left out of the
// list.
TEST(ResponsesBody, ToolNamesInOrderOfFirstCompletion) {
  auto done = body({tool_start(0, "c1", "f"), tool_done(0, "c1", "f", ""), tool_start(1, "c2", "f"),
                    tool_done(1, "c2", "f", ""),
                    Event::HostedToolItemStarted{5, "h", "code_interpreter_call", R"({"id":"h"})"},
                    Event::HostedToolItemCompleted{5, "h", "code_interpreter_call", R"({"id":"h"})"},
                    Event::HostedToolItemStarted{6, "i", "image_generation", R"({"id":"i"})"},
                    Event::HostedToolItemCompleted{6, "i", "image_generation", R"({"id":"i"})"}, completed()});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->tool_names, (std::vector<std::string>{"f", "code_interpreter_call"}));
}

// With a completed finish in place of the provider failure, the encoder does run, and its refusal
// of the image becomes the error of the whole call.
TEST(ResponsesBody, EncoderErrorsPassThrough) {
  auto done = body({Event::Image{"x"}, completed()});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "Generated image output requires Chat Completions or the Images API.");
}

// The admitted web search is placed at output index 0, ahead of the text the provider produced. It
// comes from the gateway argument and not from a tool event, so tool_names stays empty.
TEST(ResponsesBody, GatewayToolsComeFirstButAreNotToolNames) {
  web_search::WebSearchAdmission ws;
  ws.query = "q";
  ws.requests = 1;
  auto done = completed_responses_body_with_gateway_tools("req-1", "m", kCreated, {}, std::vector<Event>{text("a"), completed()},
                                                          std::string("carrier"), ws, std::nullopt);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body.at("output").at(0).at("type"), "web_search_call");
  EXPECT_TRUE(done->tool_names.empty());
}

}  // namespace

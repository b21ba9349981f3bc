/*
 * Checks how a finished list of provider events is folded into one non-streaming Messages
 * response. body() runs the aggregator with a fixed request id and model, and content_of() reduces
 * its result to the content array as JSON text or to the error message, so a case can compare both
 * outcomes as one string. Results come in three kinds: a filled body, a null body with a failure
 * beside it, and an error in place of a result. The cases share no state, since each call
 * aggregates its own list from the first event.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "encode_messages/aggregate/message_body.h"
#include "jsonio/compact_json.h"
#include "support/event_builders.h"

namespace {

using events::Event;
using namespace testing_support;

// The defaults stand for a plain request: nothing ignored, no sealed reasoning, both reasoning
// switches off. The helpers below set one group of fields and leave the rest at these values.
struct Options {
  std::vector<std::string> ignored;
  std::optional<std::string> sealed;
  bool expose = false;
  bool display = false;
};
Options ignoring(std::vector<std::string> names) {
  Options o;
  o.ignored = std::move(names);
  return o;
}
Options sealed_with(std::string text) {
  Options o;
  o.sealed = std::move(text);
  return o;
}
// Both parameters are bool, so a swapped call still compiles; the order is expose, then display,
// as in the call made by body().
Options reasoning_shown(bool expose, bool display) {
  Options o;
  o.expose = expose;
  o.display = display;
  return o;
}

common::Expected<encode::AggregatedCompletion, errors::PublicError> body(const std::vector<Event>& events,
                                                                         const Options& o = Options()) {
  // The request id and model are fixed so that the expected message id and model can be written
  // out as literals.
  return encode_messages::aggregate::completed_messages_body_with_reasoning("req-1", "m", events, o.ignored, o.sealed,
                                                                            o.expose, o.display);
}
std::string json(const boost::json::value& v) { return jsonio::compact_json(v); }
// The content array, or the error message.
std::string content_of(const std::vector<Event>& events, const Options& o = Options()) {
  auto r = body(events, o);
  if (!r) return "error: " + r.error().message;
  // A provider failure leaves the body null, and at() throws on a value that is not an object, so
  // events passed through here must end in a body or an error.
  return json(r->body.at("content"));
}

TEST(MessagesBody, WholeMessage) {
  // Blocks keep the order in which they started: g completes before f, yet f stays ahead of it.
  // The later text cannot join "Hi" because a tool block stands between them.
  auto r = body({text("Hi"), tool_start(0, "toolu_1", "f"), text(" there"), tool_start(1, "toolu_2", "g"),
                 tool_done(1, "toolu_2", "g", "{\"b\":2}"), tool_done(0, "toolu_1", "f", "{\"a\":1}"),
                 server_start(0, "srv", "web"), server_done(0, "srv", "web", "{}"),
                 Event::ServerToolResult{0, R"({"type":"web_search_tool_result","content":[]})"},
                 Event::SafeguardResults{boost::json::parse("1")}, Event::SafeguardResults{boost::json::parse(R"({"ok":true})")},
                 usage(50, 5, 20), completed()},
                ignoring({"top_k"}));
  ASSERT_TRUE(r) << r.error().message;
  // Input is 50 - 20 = 30, since the 20 cached tokens are reported in their own field. Of the two
  // safeguard results the later one replaces the first.
  EXPECT_EQ(json(r->body),
            R"({"id":"msg_9456bdfa12ea76959c94a3572f5d91c7","type":"message","role":"assistant","model":"m","content":[)"
            R"({"type":"text","text":"Hi"},{"type":"tool_use","id":"toolu_1","name":"f","input":{"a":1}},)"
            R"({"type":"text","text":" there"},{"type":"tool_use","id":"toolu_2","name":"g","input":{"b":2}},)"
            R"({"type":"server_tool_use","id":"srv","name":"web","input":{}},{"type":"web_search_tool_result","content":[]}],)"
            R"("stop_reason":"tool_use","stop_sequence":null,)"
            R"("usage":{"input_tokens":30,"cache_creation_input_tokens":0,"cache_read_input_tokens":20,"output_tokens":5},)"
            R"("safeguard_results":{"ok":true},"x-tessaline-ignored-parameters":["top_k"]})");
  // Names follow completion order, unlike the content array, and the server tool is listed too.
  EXPECT_EQ(r->tool_names, (std::vector<std::string>{"g", "f", "web"}));
  EXPECT_FALSE(r->failure);
}

TEST(MessagesBody, StopReasonsAndUnfinishedTools) {
  // A tool that started but did not complete gets no block and does not turn the stop reason into
  // tool_use.
  auto only_started = body({text("a"), tool_start(0, "c", "f"), completed()});
  EXPECT_EQ(json(only_started->body.at("content")), R"([{"type":"text","text":"a"}])");
  EXPECT_EQ(only_started->body.at("stop_reason"), "end_turn");
  auto stopped = body({text("a"), stop_sequence("STOP")});
  EXPECT_EQ(stopped->body.at("stop_reason"), "stop_sequence");
  EXPECT_EQ(stopped->body.at("stop_sequence"), "STOP");
  EXPECT_EQ(body({paused()})->body.at("stop_reason"), "pause_turn");
  // The incomplete terminal decides the stop reason, although the same finished tool call before
  // completed would give tool_use.
  auto cut = body({tool_start(0, "c", "f"), tool_done(0, "c", "f", "{}"), incomplete()});
  EXPECT_EQ(cut->body.at("stop_reason"), "max_tokens");
  EXPECT_TRUE(cut->incomplete);
  // A server tool use alone leaves completed at end_turn; it takes an ordinary tool call to give
  // tool_use.
  EXPECT_EQ(body({server_start(0, "s", "w"), server_done(0, "s", "w", "{}"), completed()})->body.at("stop_reason"),
            "end_turn");
}

TEST(MessagesBody, NoTerminalFailureAndRefusal) {
  // Without a terminal event the text gathered so far is not returned, and the call fails with a
  // 502. An empty list fails as well.
  EXPECT_EQ(body({text("a")}).error(), errors::PublicError::make(502, "all_routes_failed",
                                                                 "Provider stream ended without a terminal result.",
                                                                 "api_error"));
  EXPECT_FALSE(body({}));

  // A provider failure still yields a result rather than an error: the body is null, but the
  // completed tool names and the usage stay available to the caller.
  auto failed_list = body({tool_start(0, "c", "f"), tool_done(0, "c", "f", "{}"), usage(3, 3), provider_failed("boom")});
  ASSERT_TRUE(failed_list);
  EXPECT_TRUE(failed_list->body.is_null());
  EXPECT_EQ(failed_list->failure->safe_message, "boom");
  EXPECT_EQ(failed_list->tool_names, std::vector<std::string>{"f"});
  EXPECT_TRUE(failed_list->kept_usage);

  // The refusal wins over the text that follows it, yet the terminal is still read, which is why
  // incomplete is set beside the failure.
  auto refused = body({refusal("no"), text("a"), incomplete()});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->body.is_null());
  EXPECT_EQ(refused->failure, errors::Failure::make(errors::FailureClass::refusal, "provider refused the request"));
  EXPECT_TRUE(refused->incomplete);
}

TEST(MessagesBody, BlockPlacement) {
  struct Case {
    std::vector<Event> events;
    Options options;
    const char* content;
  };
  // In the thinking case provider index 1 comes out before index 0 because blocks are placed by
  // first appearance, and the second delta for index 1 goes back into its own block across the
  // redacted one. A signature for index 2, which has no thinking text, still makes an empty block.
  // In the displayed reasoning case a and b come from different kinds of reasoning event and are
  // parted by a blank line.
  const std::vector<Case> cases = {
      // Consecutive text joins; empty text is skipped; a started text block splits.
      {{text("a"), text(""), provider_text("b"), Event::TextBlockStarted{1}, text("c"), completed()},
       Options(),
       R"([{"type":"text","text":"ab"},{"type":"text","text":"c"}])"},
      // A citation before any text makes an empty text block.
      {{citation(R"({"u":1})"), text("x"), citation(R"({"u":2})"), completed()},
       Options(),
       R"([{"type":"text","text":"x","citations":[{"u":1},{"u":2}]}])"},
      // Thinking by provider index, signature kept with its block.
      {{thinking(1, "a"), Event::RedactedThinking{0, "R"}, thinking(1, "b"), signature(1, "s"), signature(2, ""),
        completed()},
       Options(),
       R"([{"type":"thinking","thinking":"ab","signature":"s"},{"type":"redacted_thinking","data":"R"},{"type":"thinking","thinking":"","signature":""}])"},
      // Displayed reasoning joins while it is the last block.
      {{Event::ReasoningTextDelta{"a"}, Event::ReasoningSummaryDelta{0, 0, "r", "b"}, text("t"),
        Event::ReasoningTextDelta{"c"}, completed()},
       reasoning_shown(false, true),
       R"([{"type":"thinking","thinking":"a\n\nb","signature":""},{"type":"text","text":"t"},{"type":"thinking","thinking":"c","signature":""}])"},
      // Exposure alone shows reasoning content only.
      {{Event::ReasoningTextDelta{"hidden"}, reasoning_content("raw"), incomplete()},
       reasoning_shown(true, false),
       R"([{"type":"thinking","thinking":"raw","signature":""}])"},
      // Events the body cannot show are skipped; an image is refused, as
      // the stream refuses it, not dropped from a billed answer.
      {{Event::ChoiceLogprobsDelta{}, Event::HostedToolItemStarted{}, tool_args(0, "{"), completed()}, Options(), "[]"},
      {{text("t"), Event::Image{"data:x"}, completed()},
       Options(),
       "error: Generated image output requires Chat Completions or the Images API."},
      // So is a custom tool call, by its start or its completion, whatever
      // else the answer holds; the first unshowable event names the refusal.
      {{text("t"), tool_start(0, "c", "f", true), tool_args(0, "print(1)"), tool_done(0, "c", "f", "print(1)", true),
        completed()},
       Options(),
       "error: Messages cannot represent a custom tool call."},
      {{tool_start(0, "c", "f"), tool_done(0, "c", "f", "", true), completed()},
       Options(),
       "error: Messages cannot represent a custom tool call."},
      {{tool_start(0, "c", "f", true), Event::Image{"data:x"}, provider_failed("broke")},
       Options(),
       "error: Messages cannot represent a custom tool call."},
  };
  for (const Case& c : cases) EXPECT_EQ(content_of(c.events, c.options), c.content);
}

TEST(MessagesBody, SealedCarrierAndInvalidJson) {
  // The tool call is complete here, so the reasoning content has to be carried in the answer and
  // needs a seal.
  const std::vector<Event> with_tool = {reasoning_content("r"), tool_start(0, "c", "f"), tool_done(0, "c", "f", "{}"),
                                        completed()};
  EXPECT_EQ(content_of(with_tool), "error: Messages reasoning content was not sealed by the gateway authority.");
  // The carrier goes last, although its reasoning arrived before the tool call.
  EXPECT_EQ(content_of(with_tool, sealed_with("S")),
            R"([{"type":"tool_use","id":"c","name":"f","input":{}},{"type":"redacted_thinking","data":"S"}])");
  // Without a placed tool use the carrier needs no seal here.
  EXPECT_EQ(content_of({reasoning_content("r"), text("a"), completed()}), R"([{"type":"text","text":"a"}])");
  // An unfinished tool call becomes an error once reasoning content is present; without it the
  // tool is merely left out, as StopReasonsAndUnfinishedTools shows.
  EXPECT_EQ(content_of({reasoning_content("r"), tool_start(0, "c", "f"), completed()}),
            "error: Chat reasoning content requires complete unique tool calls.");

  // Broken JSON in tool arguments, in a server tool result or in a citation gives the same
  // internal error here, whereas the stream encoder has its own message for each of the last two.
  for (const Event& bad : std::vector<Event>{tool_done(0, "c", "f", "{"), Event::ServerToolResult{0, "{"}, citation("nope")}) {
    std::vector<Event> events = {tool_start(0, "c", "f"), bad, completed()};
    auto r = body(events);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), errors::PublicError::internal_error());
  }
}

}  // namespace

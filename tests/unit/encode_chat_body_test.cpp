/*
 * Checks the single JSON body built for a chat answer that is not streamed. The helpers pass a
 * finished event list with fixed request values to completed_chat_body_with_carrier and compare
 * the body, or just its message, as compact JSON. The list must hold a terminal event. Reasoning
 * next to completed tool calls needs sealed text unless raw reasoning is exposed, and a provider
 * failure comes back as a successful result with a null body and the failure beside it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "encode/chat_body.h"
#include "jsonio/compact_json.h"
#include "support/event_builders.h"

namespace {

using events::Event;
using namespace testing_support;

// Holds the settings that tests vary. An unset sealed text means that nobody sealed the reasoning,
// which differs from an empty one.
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
Options reasoning_shown(bool expose, bool display) {
  Options o;
  o.expose = expose;
  o.display = display;
  return o;
}

common::Expected<encode::AggregatedCompletion, errors::PublicError> body(const std::vector<Event>& events,
                                                                         const Options& o = Options()) {
  // Request ID, model and time are fixed, so the expected bodies can be written out in full,
  // including the completion ID.
  return encode::completed_chat_body_with_carrier("req-1", "m", 1700000000, events, o.ignored, o.sealed, o.expose,
                                                  o.display);
}

std::string json(const boost::json::value& v) { return jsonio::compact_json(v); }

// The message object of a successful body.
std::string message_of(const std::vector<Event>& events, const Options& o = Options()) {
  auto r = body(events, o);
  // A refusal becomes a string with the prefix "error: ", so one comparison covers both outcomes
  // and a message can't be mistaken for an error.
  if (!r) return "error: " + r.error().message;
  return json(r->body.at("choices").at(0).at("message"));
}

TEST(ChatBody, WholeBodyWithToolCallsLogprobsAndUsage) {
  events::Usage u;
  u.input_tokens = 12;
  u.output_tokens = 3;
  u.cache_creation_input_tokens = 2;
  // The missing byte list shows up as "bytes":null in the body.
  logprobs::TokenLogprob a{"a", {}, std::nullopt, -1};
  logprobs::TokenLogprob b{"b", {}, std::nullopt, -2};
  // Text from the two sources joins into "Hello", and the two logprob pieces become one content
  // list. The last two events before the terminal, a server tool and a hosted item, leave no trace
  // in this body, whereas the streaming encoder refuses them.
  auto r = body({text("Hel"), Event::ChoiceLogprobsDelta{{logprobs::ChoiceLogprobs{std::vector{a}, std::nullopt}, 0}},
                 provider_text("lo"), Event::ChoiceLogprobsDelta{{logprobs::ChoiceLogprobs{std::vector{b}, std::nullopt}, 4}},
                 Event::Image{"data:image/png;base64,AA=="}, tool_start(0, "c1", "f"), tool_args(0, "{}"),
                 tool_done(0, "c1", "f", "{}"), tool_start(1, "c2", "sh", true), tool_done(1, "c2", "sh", "ls -l", true),
                 tool_start(2, "c3", "f"), tool_done(2, "c3", "f", "{\"x\":1}"), Event::Usage{u},
                 server_start(0, "s", "web"), Event::HostedToolItemStarted{}, completed()},
                ignoring({"temperature"}));
  ASSERT_TRUE(r) << r.error().message;
  // The total is 12 + 3 = 15. Cache writes are the only input detail reported, so cached_tokens is
  // absent and the completion details are null.
  EXPECT_EQ(
      json(r->body),
      R"({"id":"chatcmpl_9456bdfa12ea76959c94a3572f5d91c7","object":"chat.completion","created":1700000000,"model":"m",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello","refusal":null,)"
      R"("images":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}}],)"
      R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}},)"
      R"({"id":"c2","type":"custom","custom":{"name":"sh","input":"ls -l"}},)"
      R"({"id":"c3","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}}]},)"
      R"("finish_reason":"tool_calls","logprobs":{"content":[{"token":"a","logprob":-1.0,"bytes":null,"top_logprobs":[]},)"
      R"({"token":"b","logprob":-2.0,"bytes":null,"top_logprobs":[]}],"refusal":null}}],)"
      R"("usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15,"prompt_tokens_details":{"cache_write_tokens":2},)"
      R"("completion_tokens_details":null},"x-tessaline-ignored-parameters":["temperature"]})");
  // Names are listed once, in order of first use: "f" was called twice, as c1 and c3.
  EXPECT_EQ(r->tool_names, (std::vector<std::string>{"f", "sh"}));
  // The usage is also returned in its original form, with the counts the body shows only in part.
  EXPECT_EQ(r->kept_usage, u);
  EXPECT_FALSE(r->failure);
  EXPECT_FALSE(r->incomplete);
}

// Calls keep the places they started in, as the stream lists them, however
// they finish.
TEST(ChatBody, ToolCallsInTheOrderTheyStarted) {
  // Lists the call IDs in body order with a space after each. The lookup needs a tool_calls
  // member, so a list that yields no calls can't be passed here.
  auto ids = [](const std::vector<Event>& events) {
    auto r = body(events);
    if (!r) return "error: " + r.error().message;
    std::string out;
    for (const auto& call : r->body.at("choices").at(0).at("message").at("tool_calls").as_array()) {
      out += std::string(call.at("id").as_string()) + " ";
    }
    return out;
  };
  // Call b finishes first and still stands second.
  EXPECT_EQ(ids({tool_start(0, "a", "f"), tool_start(1, "b", "f"), tool_done(1, "b", "f", "{}"),
                 tool_done(0, "a", "f", "{}"), completed()}),
            "a b ");
  // The indexes 5, 2, 9 and the completions c, a, b would each give another order; only the order
  // of the starts gives a, b, c.
  EXPECT_EQ(ids({tool_start(5, "a", "f"), tool_start(2, "b", "f"), tool_start(9, "c", "f"), tool_done(9, "c", "f", "{}"),
                 tool_done(5, "a", "f", "{}"), tool_done(2, "b", "f", "{}"), completed()}),
            "a b c ");
  // A call started but never finished is not listed.
  EXPECT_EQ(ids({tool_start(0, "a", "f"), tool_start(1, "b", "f"), tool_done(1, "b", "f", "{}"), completed()}), "b ");
}

TEST(ChatBody, EmptyMessageAndNullUsage) {
  // Usage without an output count is incomplete, so the body's usage is null instead of a
  // half-filled object.
  auto r = body({usage(5, std::nullopt), completed()});
  ASSERT_TRUE(r);
  EXPECT_EQ(message_of({completed()}), R"({"role":"assistant","content":null,"refusal":null})");
  EXPECT_TRUE(r->body.at("usage").is_null());
  EXPECT_TRUE(r->body.at("choices").at(0).at("logprobs").is_null());
  // Input details are null when neither cached nor written tokens were reported, independently of
  // the 7 reasoning tokens in the output details.
  auto details = body({usage(1, 2, std::nullopt, 7), completed()});
  EXPECT_EQ(json(details->body.at("usage")),
            R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"prompt_tokens_details":null,"completion_tokens_details":{"reasoning_tokens":7}})");
}

TEST(ChatBody, TerminalRules) {
  // Text without a terminal is an error and not a short answer, since nothing says whether the
  // answer was whole.
  auto none = body({text("a")});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), errors::PublicError::make(502, "all_routes_failed",
                                                    "Provider stream ended without a terminal result.", "api_error"));
  EXPECT_FALSE(body({}));

  // A failure comes back whole, even when the carrier would refuse the list.
  auto failed_list = body({tool_start(0, "c", "f"), tool_done(0, "c", "f", "{}"), tool_done(0, "c", "f", "{}"),
                           usage(4, 4), provider_failed("boom")});
  // The outer result is a success here: the caller has to look at the failure field before using
  // the body, which is null.
  ASSERT_TRUE(failed_list);
  EXPECT_TRUE(failed_list->body.is_null());
  EXPECT_EQ(failed_list->failure->safe_message, "boom");
  // Names and usage gathered before the failure are kept. The doubled completion adds "f" only
  // once.
  EXPECT_EQ(failed_list->tool_names, std::vector<std::string>{"f"});
  EXPECT_TRUE(failed_list->kept_usage);

  auto cut = body({tool_start(0, "c", "f"), tool_done(0, "c", "f", "{}"), incomplete()});
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->incomplete);
  // Being cut off outranks the finished call, which would otherwise give "tool_calls".
  EXPECT_EQ(cut->body.at("choices").at(0).at("finish_reason"), "length");
  // Carrier checks run for incomplete lists too.
  EXPECT_EQ(body({tool_done(0, "c", "f", "{}"), incomplete()}).error().message,
            "Chat tool completion changed or duplicated its identity.");
  // A started call that never completed is not a tool call here.
  EXPECT_EQ(body({tool_start(0, "c", "f"), completed()})->body.at("choices").at(0).at("finish_reason"), "stop");
}

TEST(ChatBody, SealedCarrierOnlyWithToolCalls) {
  // Without a tool call the reasoning is left out silently and no seal is asked for.
  EXPECT_EQ(message_of({reasoning_content("r"), text("a"), completed()}),
            R"({"role":"assistant","content":"a","refusal":null})");
  const std::vector<Event> with_tool = {reasoning_content("r"), tool_start(0, "c", "f"), tool_done(0, "c", "f", "{}"),
                                        completed()};
  // With a completed call the same reasoning must be sealed, and leaving it out would be an error.
  EXPECT_EQ(message_of(with_tool), "error: Chat reasoning content was not sealed by the gateway authority.");
  // The sealed "S" stands where the raw "r" would be; the raw text does not appear.
  EXPECT_EQ(message_of(with_tool, sealed_with("S")),
            R"({"role":"assistant","content":null,"refusal":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}],"reasoning_content":"S"})");
  // Exposure writes the raw text instead, whatever the terminal.
  EXPECT_EQ(message_of({reasoning_content("r1"), tool_start(0, "c", "f"), tool_done(0, "c", "f", "{}"),
                        reasoning_content("r2"), paused()},
                       reasoning_shown(true, false)),
            R"({"role":"assistant","content":null,"refusal":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}],"reasoning_content":"r1r2"})");
}

TEST(ChatBody, DisplayedReasoningAndRefusal) {
  // A blank line separates text from different sources or blocks. The two thinking pieces share
  // block 1 and join as "bc", giving "a", "bc" and "d". The two refusal pieces join without a
  // break into "nope".
  EXPECT_EQ(message_of({Event::ReasoningTextDelta{"a"}, thinking(1, "b"), thinking(1, "c"), reasoning_content("d"),
                        refusal("no"), Event::ProviderRefusalDelta{0, "m", "pe"}, incomplete()},
                       reasoning_shown(false, true)),
            R"({"role":"assistant","content":null,"refusal":"nope","reasoning":"a\n\nbc\n\nd"})");
  // Exposed reasoning content is not repeated in the display text.
  EXPECT_EQ(message_of({Event::ReasoningTextDelta{"a"}, reasoning_content("d"), incomplete()},
                       reasoning_shown(true, true)),
            R"({"role":"assistant","content":null,"refusal":null,"reasoning_content":"d","reasoning":"a"})");
}

}  // namespace

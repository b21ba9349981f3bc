// Tool search records, the withholder, the usage counters and how rounds are
// shown in the messages, Responses and chat protocols.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "encode/public_id.h"
#include "encode_messages/sse_encoder.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "support/event_builders.h"
#include "support/responses_frames.h"
#include "tool_presentation/tool_search.h"
#include "tool_search/records.h"
#include "tool_search/usage.h"
#include "tool_search/withholder.h"

namespace {

using events::Event;
using namespace testing_support;
using tool_search::ToolSearchRound;

boost::json::value json(std::string_view text) { return *jsonio::parse(text); }

ToolSearchRound pattern_round() {
  ToolSearchRound r;
  r.call_id = "call_a";
  r.pattern = "^get_";
  r.matched = {"get_a", "get_b"};
  return r;
}

ToolSearchRound query_round() {
  ToolSearchRound r;
  r.call_id = "call_b";
  r.declared_name = "tool_search_custom";
  r.matched_tools = {json(R"({"type":"function","name":"x","parameters":{}})")};
  return r;
}

TEST(ToolSearchRecords, AdmissionReading) {
  auto only_name = tool_search::read_tool_search(json(R"({"tool_name":"search","extra":1})"));
  ASSERT_TRUE(only_name && *only_name);
  EXPECT_EQ(**only_name, (tool_search::ToolSearchAdmission{"search", 0, "", 3}));
  auto none = tool_search::read_tool_search(json("null"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{}", "missing field `tool_name`"},
      {R"({"tool_name":"s","max_rounds":null})", "invalid type: null"},
      {R"({"tool_name":"s","max_rounds":-1})", "invalid"},
      {R"({"tool_name":"s","max_rounds":4294967296})", "invalid"},
      {R"(["s"])", "expected struct ToolSearchAdmission"},
  };
  for (const Case& c : cases) {
    auto read = tool_search::read_tool_search(json(c.text));
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().message.find(c.message), std::string::npos) << c.text << " -> " << read.error().message;
  }
}

TEST(ToolSearchRecords, RoundReply) {
  auto missing_wire = tool_search::parse_round_reply(R"({"rounds":[]})");
  ASSERT_FALSE(missing_wire);
  EXPECT_NE(missing_wire.error().text().find("missing field `wire`"), std::string::npos);
  const std::string wire =
      R"({"provider":"p","deployment_id":"d","dialect":"openai_compatible","url":"https://api.example.com/v1",)"
      R"("headers":{},"timeout_seconds":30,"idempotency_key":"k"})";
  auto wire_only = tool_search::parse_round_reply(R"({"wire":)" + wire + "}");
  ASSERT_TRUE(wire_only) << wire_only.error().text();
  EXPECT_EQ(wire_only->wire.deployment_id, "d");
  EXPECT_TRUE(wire_only->rounds.empty());
  EXPECT_FALSE(wire_only->exhausted);
  auto with_rounds = tool_search::parse_round_reply(R"({"exhausted":true,"rounds":[{"call_id":"a","matched":["f"]}],"wire":)" + wire + "}");
  ASSERT_TRUE(with_rounds) << with_rounds.error().text();
  EXPECT_TRUE(with_rounds->exhausted);
  EXPECT_EQ(with_rounds->rounds.at(0).matched, (std::vector<std::string>{"f"}));
  auto twice = tool_search::parse_round_reply(R"({"rounds":[{"call_id":"a","call_id":"b"}]})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text().find("duplicate field `call_id`"), std::string::npos);
  auto bad_round = tool_search::parse_round_reply(R"({"rounds":[1]})");
  ASSERT_FALSE(bad_round);
  EXPECT_NE(bad_round.error().text().find("expected struct ToolSearchRound"), std::string::npos);

  auto rounds = jsonio::read_value<std::vector<ToolSearchRound>>(
      json(R"([{"call_id":"a","pattern":"p"},{"call_id":"b","pattern":"p","query":"q"},{"call_id":"c","query":null}])"),
      [](jsonio::Reader& r, std::vector<ToolSearchRound>& out) { jsonio::read_into(r, out); });
  ASSERT_TRUE(rounds) << rounds.error().message;
  ASSERT_EQ(rounds->size(), 3u);
  EXPECT_TRUE((*rounds)[0].is_pattern_round());
  EXPECT_FALSE((*rounds)[1].is_pattern_round());
  EXPECT_FALSE((*rounds)[2].is_pattern_round());
  EXPECT_FALSE((*rounds)[2].query);
}

TEST(ToolSearchWithholder, HoldsSearchCallsWithinBounds) {
  tool_search::ToolSearchWithholder disarmed;
  disarmed.arm("");
  EXPECT_TRUE(disarmed.pass(tool_start(0, "c", "")));

  tool_search::ToolSearchWithholder holder;
  holder.arm("search");
  EXPECT_FALSE(holder.pass(tool_start(0, "c0", "search")));
  EXPECT_TRUE(holder.has_calls_in_flight());
  EXPECT_FALSE(holder.pass(tool_args(0, "{}")));
  EXPECT_TRUE(holder.pass(tool_args(1, "{}")));
  EXPECT_TRUE(holder.pass(tool_start(1, "c1", "other")));
  EXPECT_FALSE(holder.pass(tool_done(0, "c0", "search", "{}")));
  EXPECT_TRUE(holder.pass(tool_done(1, "c1", "other", "{}")));
  // A completion whose start was never seen is still held by its name.
  EXPECT_FALSE(holder.pass(tool_done(5, "c5", "search", "{}")));
  EXPECT_TRUE(holder.pass(text("x")));
  EXPECT_EQ(holder.held().size(), 2u);
  EXPECT_EQ(jsonio::compact_json(holder.calls_json()),
            R"([{"call_id":"c0","name":"search","arguments":"{}"},{"call_id":"c5","name":"search","arguments":"{}"}])");

  tool_search::ToolSearchWithholder bounded;
  bounded.arm("search");
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(bounded.pass(tool_done(i, "c", "search", std::string(8192, 'x'))));
  }
  EXPECT_EQ(bounded.held().size(), 8u);
  EXPECT_EQ(bounded.held_argument_bytes(), 65536u);
  EXPECT_FALSE(bounded.overflowed());
  EXPECT_FALSE(bounded.pass(tool_done(8, "c", "search", "")));
  EXPECT_TRUE(bounded.overflowed());
  EXPECT_EQ(bounded.held().size(), 8u);

  tool_search::ToolSearchWithholder bytes;
  bytes.arm("search");
  EXPECT_FALSE(bytes.pass(tool_done(0, "c", "search", std::string(65537, 'x'))));
  EXPECT_TRUE(bytes.overflowed());
  EXPECT_TRUE(bytes.held().empty());
}

TEST(ToolSearchUsage, Annotators) {
  boost::json::value usage = json(R"({"a":1,"server_tool_use_details":{"web_search_requests":1}})");
  tool_search::annotate_tool_search_usage_details(usage, 0);
  EXPECT_EQ(jsonio::compact_json(usage), R"({"a":1,"server_tool_use_details":{"web_search_requests":1}})");
  tool_search::annotate_tool_search_usage_details(usage, 2);
  EXPECT_EQ(jsonio::compact_json(usage),
            R"({"a":1,"server_tool_use_details":{"web_search_requests":1,"tool_search_requests":2}})");
  boost::json::value number = json(R"({"server_tool_use_details":5})");
  tool_search::annotate_tool_search_usage_details(number, 2);
  EXPECT_EQ(jsonio::compact_json(number), R"({"server_tool_use_details":5})");
  EXPECT_EQ(jsonio::compact_json(tool_search::annotate_messages_tool_search_usage(json("{}"), 0)),
            R"({"server_tool_use":{"tool_search_requests":0}})");
}

TEST(ToolSearchPresentation, MessagesPreludeEvents) {
  std::vector<ToolSearchRound> rounds = {pattern_round(), query_round()};
  rounds[1].declared_name = "tool_searc";  // too short: the built-in name
  auto events = tool_presentation::messages_prelude_events(rounds, "r1");
  ASSERT_EQ(events.size(), 8u);
  const std::string id0 = encode::stable_public_id("srvtoolu", "r1:tool_search:0");
  const std::string id1 = encode::stable_public_id("srvtoolu", "r1:tool_search:1");
  EXPECT_EQ(events[0], (Event{Event::ServerToolUseStarted{4294967294u, id0, "tool_search_tool_regex"}}));
  EXPECT_EQ(events[1], (Event{Event::ServerToolArgumentsDelta{4294967294u, R"({"pattern":"^get_"})"}}));
  EXPECT_EQ(events[3].get_if<Event::ServerToolResult>()->block,
            R"({"type":"tool_search_tool_result","tool_use_id":")" + id0 +
                R"(","content":{"type":"tool_search_tool_search_result","tool_references":[{"type":"tool_reference","tool_name":"get_a"},{"type":"tool_reference","tool_name":"get_b"}]}})");
  EXPECT_EQ(events[4], (Event{Event::ServerToolUseStarted{4294967293u, id1, "tool_search_tool_bm25"}}));
  EXPECT_EQ(events[5], (Event{Event::ServerToolArgumentsDelta{4294967293u, R"({"query":""})"}}));
  EXPECT_EQ(tool_presentation::search_tool_name(query_round()), "tool_search_custom");
  ToolSearchRound bare;
  bare.declared_name = "tool_search";
  EXPECT_EQ(tool_presentation::search_tool_name(bare), "tool_search");
  bare.declared_name = "Tool_search_x";
  EXPECT_EQ(tool_presentation::search_tool_name(bare), "tool_search_tool_bm25");
  EXPECT_TRUE(tool_presentation::messages_prelude_events({}, "r1").empty());
}

TEST(ToolSearchPresentation, ResponsesPreludeItems) {
  const std::vector<ToolSearchRound> rounds = {pattern_round(), query_round()};
  auto events = tool_presentation::responses_prelude_events(rounds, "r1");
  ASSERT_EQ(events.size(), 8u);
  const std::string tsc = encode::stable_public_id("tsc", "r1:tool_search:0");
  const std::string tso = encode::stable_public_id("tso", "r1:tool_search:0");
  const auto* call = events[0].get_if<Event::HostedToolItemStarted>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->output_index, 4294967294u);
  EXPECT_EQ(call->item, R"({"type":"tool_search_call","id":")" + tsc +
                            R"(","call_id":"call_a","status":"completed","execution":"server","arguments":{"pattern":"^get_"}})");
  const auto* output = events[3].get_if<Event::HostedToolItemCompleted>();
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->output_index, 4294967293u);
  EXPECT_EQ(output->item, R"({"type":"tool_search_output","id":")" + tso +
                              R"(","call_id":"call_a","status":"completed","execution":"server","tools":[{"type":"function","name":"get_a"},{"type":"function","name":"get_b"}]})");
  EXPECT_EQ(events[4].get_if<Event::HostedToolItemStarted>()->output_index, 4294967292u);
  EXPECT_NE(events[4].get_if<Event::HostedToolItemStarted>()->item.find(R"("arguments":{"goal":""})"),
            std::string::npos);
  EXPECT_NE(events[6].get_if<Event::HostedToolItemStarted>()->item.find(
                R"("tools":[{"type":"function","name":"x","parameters":{}}])"),
            std::string::npos);
}

TEST(ToolSearchPresentation, ResponsesStreamAndBodyShowGatewayToolsFirst) {
  const std::vector<ToolSearchRound> rounds = {pattern_round()};
  web_search::WebSearchAdmission ws;
  ws.query = "q";
  ws.requests = 1;
  tool_presentation::GatewayTools tools{"req-1", "m", &ws, rounds, nullptr};
  const std::vector<Event> events = {text("a"), usage(1, 1, 0, 0), completed()};
  auto sse = tool_presentation::encode_responses_sse(tools, {}, kCreated, events, std::nullopt);
  ASSERT_TRUE(sse) << sse.error().message;
  auto body = tool_presentation::completed_responses_body_for(tools, {}, kCreated, events, std::nullopt);
  ASSERT_TRUE(body) << body.error().message;
  const auto& output = body->body.at("output").as_array();
  ASSERT_EQ(output.size(), 4u);
  EXPECT_EQ(output[0].at("type"), "web_search_call");
  EXPECT_EQ(output[1].at("type"), "tool_search_call");
  EXPECT_EQ(output[2].at("type"), "tool_search_output");
  EXPECT_EQ(output[3].at("type"), "message");
  EXPECT_EQ(jsonio::compact_json(body->body.at("usage").at("server_tool_use_details")),
            R"({"web_search_requests":1,"tool_search_requests":1})");
  EXPECT_TRUE(body->tool_names.empty());
  // The whole SSE body ends with the same response object.
  const std::string completed_data = "\"response\":" + jsonio::compact_json(body->body) + "}\n\n";
  EXPECT_TRUE(sse->ends_with(completed_data));

  tool_presentation::GatewayTools plain{"req-1", "m", nullptr, {}, nullptr};
  auto encoder = responses_encoder();
  tool_presentation::configure_responses_encoder(encoder, plain);
  ResponsesRun r = run_responses(encoder, {usage(1, 1, 0, 0), completed()});
  EXPECT_FALSE(last_response(r.frames).at("usage").as_object().contains("server_tool_use_details"));
}

TEST(ToolSearchPresentation, MessagesBodyHidesTheGatewaySearchToolName) {
  const std::vector<ToolSearchRound> rounds = {query_round(), ToolSearchRound{"call_c", "q", std::nullopt, {}, {}, std::nullopt}};
  tool_presentation::GatewayTools tools{"r1", "claude", nullptr, rounds, nullptr};
  auto done = tool_presentation::completed_messages_body_for(tools, std::vector<Event>{text("hi"), completed()}, std::nullopt,
                                                       false, false);
  ASSERT_TRUE(done) << done.error().message;
  const auto& content = done->body.at("content").as_array();
  ASSERT_EQ(content.size(), 5u);
  EXPECT_EQ(content[0].at("name"), "tool_search_custom");
  EXPECT_EQ(content[3].at("type"), "tool_search_tool_result");
  // Shown as a server tool, but not a tool the attempt called, by any name.
  EXPECT_TRUE(done->tool_names.empty());
  EXPECT_EQ(done->body.at("usage").at("server_tool_use").at("tool_search_requests"), 2);

  // A provider's own bm25 search keeps its name.
  std::vector<Event> provider = {server_start(0, "s", "tool_search_tool_bm25"), server_args(0, "{}"),
                                 server_done(0, "s", "tool_search_tool_bm25", "{}"), completed()};
  auto kept = tool_presentation::completed_messages_body_for(tools, provider, std::nullopt, false, false);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_NE(std::find(kept->tool_names.begin(), kept->tool_names.end(), "tool_search_tool_bm25"),
            kept->tool_names.end());
}

TEST(ToolSearchPresentation, ChatCompletionAnnotationsAndDisclosure) {
  web_search::WebSearchAdmission ws;
  ws.requests = 3;
  ws.results = {{"https://a.example", "A"}};
  const std::vector<ToolSearchRound> rounds = {pattern_round()};
  tool_presentation::GatewayTools tools{"r1", "m", &ws, rounds, nullptr};
  boost::json::value body = json(R"({"choices":[{"message":{"content":null,"role":"assistant"}}],"usage":{"x":1}})");
  tool_presentation::annotate_chat_completion_for(body, tools);
  EXPECT_EQ(jsonio::compact_json(body),
            R"({"choices":[{"message":{"content":null,"role":"assistant","annotations":[]}}],"usage":{"x":1,"server_tool_use_details":{"web_search_requests":3,"tool_search_requests":1}}})");
  boost::json::value cited = json(R"({"choices":[{"message":{"content":"see [1]"}}]})");
  tool_presentation::annotate_chat_completion_for(cited, tools);
  EXPECT_EQ(cited.at("choices").at(0).at("message").at("annotations").as_array().size(), 1u);

  std::vector<std::string> ignored = {"top_k"};
  tool_presentation::disclose_dropped(ignored);
  tool_presentation::disclose_dropped(ignored);
  EXPECT_EQ(ignored, (std::vector<std::string>{"top_k", "tool_search->dropped(after_output)"}));

  const errors::Failure overflow = tool_presentation::withheld_overflow_failure();
  EXPECT_EQ(overflow, errors::Failure::make(errors::FailureClass::internal,
                                            "gateway tool search calls exceeded the per-dial bound"));
}

TEST(ToolSearchPresentation, MessagesEncoderShowsBothPreludes) {
  web_search::WebSearchAdmission ws;
  ws.query = "q";
  const std::vector<ToolSearchRound> rounds = {pattern_round()};
  tool_presentation::GatewayTools tools{"r1", "claude", &ws, rounds, nullptr};
  auto enc = encode_messages::MessagesSseEncoder::new_with_ignored("r1", "claude", {});
  tool_presentation::configure_messages_encoder(enc, tools);
  auto opened = enc.start();
  ASSERT_TRUE(opened) << opened.error().message;
  std::string all;
  for (const auto& f : *opened) all += f;
  const std::size_t web = all.find(R"("name":"web_search")");
  const std::size_t regex = all.find(R"("name":"tool_search_tool_regex")");
  ASSERT_NE(web, std::string::npos);
  ASSERT_NE(regex, std::string::npos);
  EXPECT_LT(web, regex);
  EXPECT_NE(all.find(R"("tool_search_requests":1)"), std::string::npos);
}

TEST(ToolSearchPresentation, ChatEncoderCitesAndCounts) {
  web_search::WebSearchAdmission ws;
  ws.requests = 2;
  ws.results = {{"https://a.example", "A"}};
  const std::vector<ToolSearchRound> rounds = {pattern_round()};
  tool_presentation::GatewayTools tools{"r1", "m", &ws, rounds, nullptr};
  auto enc = encode::ChatSseEncoder::new_with_ignored("r1", "m", kCreated, true, {});
  tool_presentation::configure_chat_encoder(enc, tools);
  ASSERT_TRUE(enc.start());
  ASSERT_TRUE(enc.feed(text("see [1]")));
  ASSERT_TRUE(enc.feed(usage(1, 1, 0, 0)));
  auto done = enc.feed(completed());
  ASSERT_TRUE(done) << done.error().message;
  std::string all;
  for (const auto& f : *done) all += f;
  EXPECT_NE(all.find(R"("annotations":[{"type":"url_citation","url_citation":{"url":"https://a.example","title":"A","start_index":4,"end_index":7}}])"),
            std::string::npos);
  EXPECT_NE(all.find(R"("server_tool_use_details":{"web_search_requests":2,"tool_search_requests":1})"),
            std::string::npos);
}

}  // namespace

namespace {

TEST(ToolSearchPresentation, AdmissionViewCarriesItsGatewayTools) {
  admission::Admission a;
  a.request_id = "r1";
  a.alias = "m";
  a.ignored_parameters = {"top_k"};
  a.web_search = web_search::WebSearchAdmission{};
  a.web_search->requests = 2;
  a.tool_search_rounds = {pattern_round(), query_round()};
  const tool_presentation::GatewayTools tools = tool_presentation::gateway_tools(a);
  EXPECT_EQ(tools.request_id, "r1");
  EXPECT_EQ(tools.web_search, &*a.web_search);
  EXPECT_EQ(tools.rounds.size(), 2u);
  EXPECT_EQ(tools.ignored_parameters, &a.ignored_parameters);
  boost::json::value body = json(R"({"choices":[{"message":{"content":"x"}}],"usage":{}})");
  tool_presentation::annotate_chat_completion_for(body, a);
  EXPECT_EQ(jsonio::compact_json(body),
            R"({"choices":[{"message":{"content":"x","annotations":[]}}],)"
            R"("usage":{"server_tool_use_details":{"web_search_requests":2,"tool_search_requests":2}}})");
}

}  // namespace

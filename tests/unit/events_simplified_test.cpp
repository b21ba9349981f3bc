/*
 * Pins down the JSON form that simplified_event gives to event variants, and how the events behave
 * as values. The simplified-form checks build an Event, pass it through simplified() and compare
 * the resulting text byte for byte, so key order, omitted keys and number formatting all count.
 * The large table also records which kinds it has met, so a variant without a row fails the test.
 * The other tests cover terminal kinds, copying, and the metadata members added to an output item.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "events/event.h"
#include "events/item_metadata.h"
#include "events/simplified.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"

namespace {

using events::Event;
using events::EventKind;

// Comparing text instead of JSON values makes member order count: two Boost.JSON objects with the
// same members in a different order compare equal.
std::string simplified(const Event& e) {
  return jsonio::compact_json(boost::json::value(events::simplified_event(e)));
}

// The text must be valid JSON, because the parse result is dereferenced without looking at whether
// it holds a value.
boost::json::value json(std::string_view text) { return *jsonio::parse(text); }

// Fills the optional members too, so that a row shows which of them its event writes.
// ToolCallCompleted prints namespace, caller, item_id and status but not custom;
// ServerToolUseCompleted prints only the id, name and arguments of the same call.
events::CompletedToolCall full_call() {
  events::CompletedToolCall c;
  c.id = "call_1";
  c.name = "lookup";
  // Arguments stay text and are not parsed: the expected output holds them as an escaped string
  // under raw_arguments, not as a nested object.
  c.arguments = "{\"q\":1}";
  c.tool_namespace = "ns";
  c.item_id = "fc_1";
  c.caller = json(R"({"type":"direct"})");
  c.custom = true;
  c.status = events::ProviderOutputItemStatus::completed;
  return c;
}

TEST(SimplifiedEvent, EveryVariantHasItsKeysInOrder) {
  // The braces give the token, its alternatives, its bytes and its log probability in that order,
  // while the output puts logprob and bytes ahead of top_logprobs. The unset bytes come out as
  // null and the 0 as 0.0.
  logprobs::TokenLogprob tok{"hi", {{"ho", std::vector<std::uint8_t>{104}, -1.5}}, std::nullopt, 0};
  // Choice index 2 comes after the logprobs here but before them in the output. The unset refusal
  // list is written as null.
  logprobs::ChoiceLogprobsDelta with_lp{logprobs::ChoiceLogprobs{std::vector{tok}, std::nullopt}, 2};
  events::Usage usage;
  // The six token counts all differ, so swapping two fields in the writer would change the text.
  usage.input_tokens = 10;
  usage.output_tokens = 5;
  usage.cached_input_tokens = 1;
  usage.cache_creation_input_tokens = 4;
  usage.cache_creation_1h_input_tokens = 2;
  usage.reasoning_tokens = 3;
  // Billed units and cached_includes_writes are set although the expected usage text has no key
  // for them; the row fails if either one reaches the output.
  usage.billed_units = events::BilledUnits{"image", "hd", 1000};
  usage.cached_includes_writes = true;
  errors::Failure refused = errors::Failure::refusal(errors::RefusalReason::cbrn);
  // Set only to show that it stays out: the expected text of the Failed row has the class, message
  // and refusal reason, but no "x".
  refused.provider_detail = "x";

  struct Case {
    Event event;
    const char* json;
  };
  // Rows show two treatments of a missing value: choice logprobs are written as null, while an
  // output item without id, status or phase, or a tool call without namespace or caller, loses
  // those keys. They also show two treatments of JSON content: the Gemini part, the caller, the
  // logprob records and the safeguard results are nested as JSON, while hosted items, annotations,
  // citations and server tool results are carried as escaped strings. Numbers within a row differ
  // where two could be confused, such as output_index 1 and content_index 2.
  const std::vector<Case> cases = {
      {Event::GeminiThoughtPart{std::make_shared<const boost::json::value>(json(R"({"thought":true,"text":"t"})"))},
       R"({"kind":"gemini_thought_part","part":{"thought":true,"text":"t"}})"},
      {Event::TextDelta{"a\"b"}, R"({"kind":"text_delta","text":"a\"b"})"},
      {Event::Image{"data:x"}, R"({"kind":"image","url":"data:x"})"},
      {Event::RefusalDelta{"no"}, R"({"kind":"refusal_delta","text":"no"})"},
      {Event::ChoiceLogprobsDelta{with_lp},
       R"({"kind":"choice_logprobs_delta","choice_index":2,"logprobs":{"content":[{"token":"hi","logprob":0.0,"bytes":null,"top_logprobs":[{"token":"ho","logprob":-1.5,"bytes":[104]}]}],"refusal":null}})"},
      {Event::ChoiceLogprobsDelta{{std::nullopt, 1}},
       R"({"kind":"choice_logprobs_delta","choice_index":1,"logprobs":null})"},
      {Event::ProviderTextDelta{3, "msg_1", "t"},
       R"({"kind":"provider_text_delta","output_index":3,"item_id":"msg_1","text":"t"})"},
      {Event::ProviderResponsesLogprobs{1, 2, "msg_1", "item_done", json(R"([{"token":"a"}])")},
       R"({"kind":"provider_responses_logprobs","output_index":1,"item_id":"msg_1","content_index":2,"phase":"item_done","records":[{"token":"a"}]})"},
      {Event::ProviderRefusalDelta{0, "msg_2", "r"},
       R"({"kind":"provider_refusal_delta","output_index":0,"item_id":"msg_2","text":"r"})"},
      {Event::ProviderOutputItemStarted{0, events::ProviderOutputItemKind::message, std::nullopt,
                                        std::nullopt, std::nullopt},
       R"({"kind":"provider_output_item_started","output_index":0,"item_type":"message"})"},
      {Event::ProviderOutputItemCompleted{4, events::ProviderOutputItemKind::message, "m",
                                          events::ProviderOutputItemStatus::incomplete,
                                          events::MessagePhase::final_answer},
       R"({"kind":"provider_output_item_completed","output_index":4,"item_type":"message","item_id":"m","status":"incomplete","phase":"final_answer"})"},
      {Event::ProviderOutputItemStarted{1, events::ProviderOutputItemKind::custom_tool_call,
                                        std::nullopt, events::ProviderOutputItemStatus::in_progress,
                                        std::nullopt},
       R"({"kind":"provider_output_item_started","output_index":1,"item_type":"custom_tool_call","status":"in_progress"})"},
      {Event::ReasoningSummaryDelta{1, 2, "rs", "s"},
       R"({"kind":"reasoning_summary_delta","output_index":1,"summary_index":2,"item_id":"rs","text":"s"})"},
      {Event::ThinkingDelta{5, "hm"}, R"({"kind":"thinking_delta","index":5,"text":"hm"})"},
      {Event::ThinkingSignature{5, "sig"}, R"({"kind":"thinking_signature","index":5,"signature":"sig"})"},
      {Event::RedactedThinking{6, "opaque"}, R"({"kind":"redacted_thinking","index":6,"data":"opaque"})"},
      {Event::EncryptedReasoning{0, "rs_1", "enc"},
       R"({"kind":"encrypted_reasoning","output_index":0,"item_id":"rs_1","encrypted_content":"enc"})"},
      {Event::ReasoningTextDelta{"why"}, R"({"kind":"reasoning_text_delta","text":"why"})"},
      {Event::ReasoningContentDelta{"abc", "t"},
       R"({"kind":"reasoning_content_delta","route_sha256":"abc","text":"t"})"},
      {Event::ToolCallStarted{0, "c1", "f", false, std::nullopt, std::nullopt},
       R"({"kind":"tool_call_started","index":0,"call_id":"c1","name":"f"})"},
      {Event::ToolCallStarted{1, "c2", "g", true, "ns", json(R"({"type":"x"})")},
       R"({"kind":"tool_call_started","index":1,"call_id":"c2","name":"g","custom":true,"namespace":"ns","caller":{"type":"x"}})"},
      {Event::ToolArgumentsDelta{0, "{\"a"}, R"({"kind":"tool_arguments_delta","index":0,"text":"{\"a"})"},
      {Event::ToolCallCompleted{7, full_call()},
       R"({"kind":"tool_call_completed","index":7,"call_id":"call_1","name":"lookup","raw_arguments":"{\"q\":1}","namespace":"ns","caller":{"type":"direct"},"item_id":"fc_1","status":"completed"})"},
      {Event::ToolCallCompleted{0, events::CompletedToolCall{"c", "n", "{}", {}, {}, {}, false, {}}},
       R"({"kind":"tool_call_completed","index":0,"call_id":"c","name":"n","raw_arguments":"{}"})"},
      {Event::ServerToolUseStarted{2, "srv", "web_search"},
       R"({"kind":"server_tool_use_started","index":2,"call_id":"srv","name":"web_search"})"},
      {Event::ServerToolArgumentsDelta{2, "{}"}, R"({"kind":"server_tool_arguments_delta","index":2,"text":"{}"})"},
      {Event::ServerToolUseCompleted{2, full_call()},
       R"({"kind":"server_tool_use_completed","index":2,"call_id":"call_1","name":"lookup","raw_arguments":"{\"q\":1}"})"},
      {Event::ServerToolResult{3, R"({"type":"r","n":1})"},
       R"({"kind":"server_tool_result","index":3,"block":"{\"type\":\"r\",\"n\":1}"})"},
      {Event::HostedToolItemStarted{1, "ws_1", "web_search_call", R"({"id":"ws_1"})"},
       R"({"kind":"hosted_tool_item_started","output_index":1,"item_id":"ws_1","item_type":"web_search_call","item":"{\"id\":\"ws_1\"}"})"},
      {Event::HostedToolItemProgress{1, "ws_1", "response.web_search_call.searching", R"({"a":1})"},
       R"({"kind":"hosted_tool_item_progress","output_index":1,"item_id":"ws_1","event_type":"response.web_search_call.searching","payload":"{\"a\":1}"})"},
      {Event::HostedToolItemCompleted{1, "ws_1", "web_search_call", "{}"},
       R"({"kind":"hosted_tool_item_completed","output_index":1,"item_id":"ws_1","item_type":"web_search_call","item":"{}"})"},
      {Event::ProviderTextAnnotation{0, "m", R"({"type":"url_citation"})"},
       R"({"kind":"provider_text_annotation","output_index":0,"item_id":"m","annotation":"{\"type\":\"url_citation\"}"})"},
      {Event::TextBlockStarted{3}, R"({"kind":"text_block_started","index":3})"},
      {Event::CitationDelta{3, R"({"c":"d"})"}, R"({"kind":"citation_delta","index":3,"citation":"{\"c\":\"d\"}"})"},
      {Event::SafeguardResults{json(R"([{"ok":true}])")}, R"({"kind":"safeguard_results","results":[{"ok":true}]})"},
      {Event::Usage{usage},
       R"({"kind":"usage","input_tokens":10,"output_tokens":5,"cached_input_tokens":1,"reasoning_tokens":3,"cache_creation_input_tokens":4,"cache_creation_1h_input_tokens":2})"},
      {Event::Completed{}, R"({"kind":"completed"})"},
      {Event::Incomplete{}, R"({"kind":"incomplete"})"},
      {Event::StopSequenceMatched{"END"}, R"({"kind":"completed"})"},
      {Event::PausedTurn{}, R"({"kind":"paused_turn"})"},
      {Event::Failed{refused},
       R"({"kind":"failed","failure_class":"refusal","safe_message":"provider refused the request: biological/chemical safety policy","refusal_reason":"cbrn"})"},
  };
  // One flag for each kind, indexed by the kind's numeric value. This relies on the values running
  // from 0 to kEventKindCount - 1; a larger value would index past the end.
  std::vector<bool> seen(events::kEventKindCount, false);
  for (const Case& c : cases) {
    EXPECT_EQ(simplified(c.event), c.json);
    // The kind comes from the event, not from the JSON, because StopSequenceMatched is also
    // written as "completed", without its sequence, and could not be told from Completed by the
    // text.
    seen[static_cast<std::size_t>(c.event.kind())] = true;
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i << " untested";
}

// Input, output, cached input and reasoning counts keep their keys and become null when unset. The
// two cache creation counts disappear when unset, so a reader can't take a missing key for a zero.
TEST(SimplifiedEvent, UsageWritesUnknownCountsAsNullAndCacheWritesOnlyWhenKnown) {
  events::Usage only_output;
  only_output.output_tokens = 7;
  EXPECT_EQ(simplified(Event::Usage{only_output}),
            R"({"kind":"usage","input_tokens":null,"output_tokens":7,"cached_input_tokens":null,"reasoning_tokens":null})");
  // Zero is a known count: the key appears with 0, so the writer has to test whether the optional
  // is set and not whether its value is nonzero.
  events::Usage zero_hour;
  zero_hour.cache_creation_1h_input_tokens = 0;
  EXPECT_EQ(simplified(Event::Usage{zero_hour}),
            R"({"kind":"usage","input_tokens":null,"output_tokens":null,"cached_input_tokens":null,"reasoning_tokens":null,"cache_creation_1h_input_tokens":0})");
  // The largest signed 64-bit value must come out digit for digit. A detour through a double would
  // round it to 9223372036854775808.
  events::Usage big;
  big.input_tokens = 9223372036854775807ULL;
  EXPECT_EQ(simplified(Event::Usage{big}),
            R"({"kind":"usage","input_tokens":9223372036854775807,"output_tokens":null,"cached_input_tokens":null,"reasoning_tokens":null})");
}

TEST(SimplifiedEvent, FailedWritesOnlyClassMessageAndReason) {
  errors::Failure f = errors::Failure::make(errors::FailureClass::throttled, "slow");
  // The next three fields are filled only to prove that they are held back. There is no
  // refusal_reason key either, since this failure was made without a reason.
  f.retry_after_seconds = 3;
  f.provider_detail = "d";
  f.rate_limit_headers = boost::json::object{{"retry-after", "3"}};
  EXPECT_EQ(simplified(Event::Failed{f}), R"({"kind":"failed","failure_class":"throttled","safe_message":"slow"})");
}

TEST(Event, KindsFollowVariantOrderAndTerminalsAreTheLastFive) {
  EXPECT_EQ(Event(Event::GeminiThoughtPart{}).kind(), EventKind::gemini_thought_part);
  EXPECT_EQ(Event(Event::Usage{}).kind(), EventKind::usage);
  EXPECT_EQ(Event(Event::Failed{}).kind(), EventKind::failed);
  // Usage and SafeguardResults may still be followed by other events, so neither may count as the
  // end of a stream.
  EXPECT_FALSE(Event(Event::Usage{}).is_terminal());
  EXPECT_FALSE(Event(Event::SafeguardResults{}).is_terminal());
  for (Event e : {Event(Event::Completed{}), Event(Event::Incomplete{}), Event(Event::StopSequenceMatched{"x"}),
                  Event(Event::PausedTurn{}), Event(Event::Failed{})}) {
    EXPECT_TRUE(e.is_terminal());
  }
}

// Copying an event duplicates its contents, so changing a copy leaves the source alone. The Gemini
// part is the exception: copies hold the same pointer, and its const value keeps one holder from
// changing it under another.
TEST(Event, CopiesAreDeepExceptTheSharedGeminiPart) {
  auto part = std::make_shared<const boost::json::value>(json(R"({"thought":true})"));
  Event thought = Event::GeminiThoughtPart{part};
  Event thought_copy = thought;
  EXPECT_EQ(thought_copy.get_if<Event::GeminiThoughtPart>()->part.get(), part.get());
  // The three owners are the local pointer, the event and its copy. A deep copy would leave the
  // count at 2.
  EXPECT_EQ(part.use_count(), 3);

  Event call = Event::ToolCallCompleted{0, full_call()};
  Event copy = call;
  // Writes through the copy into nested JSON, the place where shared storage would show up in the
  // source event.
  copy.get_if<Event::ToolCallCompleted>()->call.caller->as_object()["type"] = "changed";
  EXPECT_EQ(call.get_if<Event::ToolCallCompleted>()->call.caller->as_object()["type"], "direct");
  EXPECT_NE(call, copy);
}

TEST(ItemMetadata, ReplacesInPlaceAndAppendsNewMembers) {
  boost::json::object o;
  // Boost.JSON objects keep insertion order, so status starts out second, between type and
  // content, and has to be found there again after the call.
  o["type"] = "message";
  o["status"] = "in_progress";
  o["content"] = boost::json::array();
  // The existing status changes value but keeps its place, while item_id and phase, which are new,
  // go to the end in that order.
  events::item_metadata::add_provider_item_metadata(o, "msg_1", events::ProviderOutputItemStatus::completed,
                                                    events::MessagePhase::commentary);
  EXPECT_EQ(jsonio::compact_json(boost::json::value(o)),
            R"({"type":"message","status":"completed","content":[],"item_id":"msg_1","phase":"commentary"})");
  boost::json::object untouched{{"a", 1}};
  // With all three values unset nothing may be added, not even null members.
  events::item_metadata::add_provider_item_metadata(untouched, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(jsonio::compact_json(boost::json::value(untouched)), R"({"a":1})");
}

}  // namespace

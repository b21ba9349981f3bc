// Reasoning, tool-call and hosted items of the Responses encoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "encode/public_id.h"
#include "encode_responses/sse_encoder.h"
#include "jsonio/compact_json.h"
#include "support/event_builders.h"
#include "support/responses_frames.h"

namespace {

using encode_responses::envelope::ResponsesEnvelope;
using events::Event;
using K = events::ProviderOutputItemKind;
using S = events::ProviderOutputItemStatus;
using namespace testing_support;
using Types = std::vector<std::string>;

// The part number ends up as summary_index in the frames, and the output number says which
// reasoning item the delta belongs to. Deltas with equal numbers extend the same summary text.
Event summary(std::uint32_t output, std::uint32_t part, std::string id, std::string t) {
  return Event::ReasoningSummaryDelta{output, part, std::move(id), std::move(t)};
}

// The flag is set directly on the struct because parse_envelope leaves it at its default even when
// the JSON has a member of that name.
ResponsesEnvelope displayed() {
  ResponsesEnvelope env;
  env.reasoning_displayed = true;
  return env;
}

// Two deltas for part 0 join to "Thinking". Part 0 is not closed when part 1 opens: the done
// frames for both parts come at the finish, in part order, followed by the one done frame of the
// item.
TEST(ResponsesReasoning, ProviderSummaryFramesAndClose) {
  ResponsesRun r = run_responses({summary(0, 0, "rs_1", "Think"), summary(0, 0, "rs_1", "ing"),
                                  summary(0, 1, "rs_1", "More"), completed()});
  ASSERT_EQ(r.error, "");
  const std::string head = R"("item_id":"rs_1","output_index":0,)";
  // Sequence numbers begin at 2 because the opening created and in_progress frames take 0 and 1.
  // Each frame uses the next number, whichever item or part it concerns.
  const std::vector<std::string> expected = {
      rframe("response.output_item.added", 2,
             R"("output_index":0,"item":{"id":"rs_1","type":"reasoning","summary":[],"status":"in_progress"})"),
      rframe("response.reasoning_summary_part.added", 3,
             head + R"("summary_index":0,"part":{"type":"summary_text","text":""})"),
      rframe("response.reasoning_summary_text.delta", 4, head + R"("summary_index":0,"delta":"Think")"),
      rframe("response.reasoning_summary_text.delta", 5, head + R"("summary_index":0,"delta":"ing")"),
      rframe("response.reasoning_summary_part.added", 6,
             head + R"("summary_index":1,"part":{"type":"summary_text","text":""})"),
      rframe("response.reasoning_summary_text.delta", 7, head + R"("summary_index":1,"delta":"More")"),
      rframe("response.reasoning_summary_text.done", 8, head + R"("summary_index":0,"text":"Thinking")"),
      rframe("response.reasoning_summary_part.done", 9,
             head + R"("summary_index":0,"part":{"type":"summary_text","text":"Thinking"})"),
      rframe("response.reasoning_summary_text.done", 10, head + R"("summary_index":1,"text":"More")"),
      rframe("response.reasoning_summary_part.done", 11,
             head + R"("summary_index":1,"part":{"type":"summary_text","text":"More"})"),
      rframe("response.output_item.done", 12,
             R"("output_index":0,"item":{"id":"rs_1","type":"reasoning","summary":[{"type":"summary_text","text":"Thinking"},{"type":"summary_text","text":"More"}],"status":"completed"})"),
  };
  // The slice drops the two opening frames and the terminal one, leaving just the frames caused by
  // the reasoning item.
  EXPECT_EQ(std::vector<std::string>(r.frames.begin() + 2, r.frames.end() - 1), expected);
}

// Both kinds of reasoning input are swallowed under this flag. The encoder is built outside the
// run so that its counter can be read afterwards: it stands at 2, so the dropped events used up no
// sequence numbers.
TEST(ResponsesReasoning, SuppressedSummariesProduceNothing) {
  ResponsesEnvelope env;
  env.reasoning_summaries_suppressed = true;
  auto enc = responses_encoder(env);
  ResponsesRun r = run_responses(enc, {summary(0, 0, "rs_1", "x"), thinking(0, "y")});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(enc.sequence_number(), 2u);
}

// A thinking block carries no provider id, so one is derived from the response id and the block's
// own index. The second block sits at output position 1, yet its id is built from 2; using the
// position would change the id.
TEST(ResponsesReasoning, ThinkingBlocksBecomeItemsWithDerivedIds) {
  ResponsesRun r = run_responses({thinking(0, "a"), thinking(2, "b"), completed()});
  ASSERT_EQ(r.error, "");
  const auto output = last_response(r.frames).at("output").as_array();
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[0].at("id"), boost::json::value(encode::stable_public_id("rs", kRespId + ":thinking:0")));
  EXPECT_EQ(output[1].at("id"), boost::json::value(encode::stable_public_id("rs", kRespId + ":thinking:2")));
}

// "a" and "b" share one item. The text "t" opens a message, so "c" has to start a second reasoning
// item, while "u" goes back to the message already open and makes it "tu". The closing empty delta
// adds no item, which leaves three.
TEST(ResponsesReasoning, DisplayedReasoningSplitsOnlyWhenAnotherItemOpened) {
  ResponsesRun r = run_responses({Event::ReasoningTextDelta{"a"}, Event::ReasoningTextDelta{"b"}, text("t"),
                                  Event::ReasoningTextDelta{"c"}, text("u"), Event::ReasoningTextDelta{""},
                                  completed()},
                                 displayed());
  ASSERT_EQ(r.error, "");
  const auto output = last_response(r.frames).at("output").as_array();
  ASSERT_EQ(output.size(), 3u);
  // These deltas carry no index, so the id is derived from an internal one that counts down:
  // 4294967294 for the first item and 4294967293 for the second. They sit at the top of the 32-bit
  // range, far from the small indexes used by the thinking blocks above.
  EXPECT_EQ(output[0].at("id"), boost::json::value(encode::stable_public_id("item", kRespId + ":reasoning:4294967294")));
  EXPECT_EQ(jsonio::compact_json(output[0].at("summary")), R"([{"type":"summary_text","text":"ab"}])");
  EXPECT_EQ(output[2].at("id"), boost::json::value(encode::stable_public_id("item", kRespId + ":reasoning:4294967293")));
  EXPECT_EQ(output[1].at("content").at(0).at("text"), "tu");

  // Without the display flag the same kind of delta yields no frames beyond the two opening ones.
  ResponsesRun hidden = run_responses({Event::ReasoningTextDelta{"a"}});
  EXPECT_EQ(hidden.frames.size(), 2u);
}

// A later encrypted value for the same item replaces the earlier one instead of being appended, so
// "enc-b" is the one shown. Without the include flag the item still appears, but the
// encrypted_content member is absent altogether.
TEST(ResponsesReasoning, EncryptedContentShownOnlyWhenIncluded) {
  const std::vector<Event> events = {Event::EncryptedReasoning{0, "rs_1", "enc-a"},
                                     Event::EncryptedReasoning{0, "rs_1", "enc-b"}, completed()};
  ResponsesRun hidden = run_responses(events);
  ASSERT_EQ(hidden.error, "");
  EXPECT_EQ(hidden.frames.size(), 5u);  // opening, added, done, completed
  EXPECT_FALSE(last_response(hidden.frames).at("output").at(0).as_object().contains("encrypted_content"));
  ResponsesEnvelope env;
  env.include_encrypted_reasoning = true;
  ResponsesRun shown = run_responses(events, env);
  // Frame 3 is the item's done frame: 0 and 1 open the stream and 2 adds the item. The encrypted
  // value must agree there and in the terminal response.
  EXPECT_EQ(parse_frame(shown.frames[3]).data.at("item").at("encrypted_content"), "enc-b");
  EXPECT_EQ(last_response(shown.frames).at("output").at(0).at("encrypted_content"), "enc-b");

  // Encrypted content has to arrive before its item completes, since the done frame has by then
  // been sent without it.
  EXPECT_EQ(run_responses({Event::ProviderOutputItemStarted{0, K::reasoning, "rs_1", std::nullopt, std::nullopt},
                           Event::ProviderOutputItemCompleted{0, K::reasoning, "rs_1", std::nullopt, std::nullopt},
                           Event::EncryptedReasoning{0, "rs_1", "late"}})
                .error,
            "Responses encrypted reasoning arrived after item completion.");
  // An output index stays bound to the first item id seen for it. A second id at index 0 is an
  // error and does not open another item.
  EXPECT_EQ(run_responses({summary(0, 0, "rs_1", "x"), summary(0, 0, "rs_2", "y")}).error,
            "Responses reasoning item changed provider identity.");
}

TEST(ResponsesReasoning, RoutedReasoningIsSealedAtACompletedFinish) {
  // The id comes from the response id and a fixed suffix, with no index in it, so this reasoning
  // has one predictable item per response.
  const std::string routed_id = encode::stable_public_id("rs", kRespId + ":fireworks");
  ResponsesEnvelope env;
  env.include_encrypted_reasoning = true;
  env.reasoning_output_exposed = true;

  // Exposed content is shown as summary part 0; the carrier becomes its
  // encrypted content.
  auto enc = responses_encoder(env);
  // The carrier is handed over before any event is fed. It must be in place by the completed
  // finish, which is where the item is closed and the value written into it.
  ASSERT_TRUE(enc.assign_reasoning_carrier("sealed-carrier"));
  // The first delta is empty and leaves no trace in the final summary, which holds only "why". The
  // tool call matters as well: the refusals below come from streams that pair this reasoning with
  // a call.
  ResponsesRun r = run_responses(enc, {reasoning_content(""), reasoning_content("why"), tool_start(0, "c1", "f"),
                                       tool_args(0, "{}"), tool_done(0, "c1", "f", "{}"), completed()});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(parse_frame(r.frames[2]).data.at("item").at("id"), boost::json::value(routed_id));
  EXPECT_EQ(parse_frame(r.frames[3]).type, "response.reasoning_summary_part.added");
  const auto routed = last_response(r.frames).at("output").at(0);
  // Comparing the serialised text also fixes the member order, with encrypted_content after
  // status.
  EXPECT_EQ(jsonio::compact_json(routed),
            R"({"id":")" + routed_id +
                R"(","type":"reasoning","summary":[{"type":"summary_text","text":"why"}],"status":"completed","encrypted_content":"sealed-carrier"})");

  // Without a carrier the completed finish is refused and the stream stays
  // open for a failure.
  auto unsealed = responses_encoder();
  // The six frames are the two opening ones, the added frame of the reasoning item, and the call's
  // added, arguments done and item done frames. The refused finish contributes none.
  ResponsesRun refused = run_responses(unsealed, {reasoning_content("why"), tool_start(0, "c1", "f"),
                                                  tool_done(0, "c1", "f", ""), completed()});
  EXPECT_EQ(refused.error, "Responses Fireworks reasoning was not sealed by gateway authority.");
  EXPECT_EQ(refused.frames.size(), 6u);  // hidden content: no summary frames
  // The same encoder is fed again after its refusal. It must still accept a provider failure and
  // end the stream with a proper terminal frame.
  auto failed = unsealed.feed(provider_failed("x"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(parse_frame(failed->back()).type, "response.failed");
  // The second argument names the route the reasoning came from. It is fixed by the first delta,
  // and reasoning from two routes is not merged into one item.
  EXPECT_EQ(run_responses({reasoning_content("a", "r1"), reasoning_content("b", "r2")}).error,
            "Responses Fireworks reasoning changed provider route.");
  // A refused answer forms no carrier, so it completes without one.
  EXPECT_EQ(run_responses({reasoning_content("why"), tool_start(0, "c1", "f"), tool_done(0, "c1", "f", ""),
                           refusal("no"), completed()})
                .error,
            "");
}

// The item opens with empty arguments, streams them in fragments, and then repeats them whole in
// two frames. The fragments {"a": and 1} must join to the {"a":1} of the completion, or the
// completion is refused.
TEST(ResponsesTools, FunctionCallFrames) {
  ResponsesRun r = run_responses({tool_start(0, "call_1", "lookup"), tool_args(0, "{\"a\":"), tool_args(0, "1}"),
                                  tool_done(0, "call_1", "lookup", "{\"a\":1}"), completed()});
  ASSERT_EQ(r.error, "");
  // The item id is derived from the response id and the call id. Every argument frame repeats it
  // as item_id, so a client can tie the fragments to the item; call_id remains the provider's own
  // value.
  const std::string fc = encode::stable_public_id("fc", kRespId + ":call_1");
  const std::string head = R"("item_id":")" + fc + R"(","output_index":0,)";
  const std::vector<std::string> expected = {
      rframe("response.output_item.added", 2,
             R"("output_index":0,"item":{"id":")" + fc +
                 R"(","type":"function_call","call_id":"call_1","name":"lookup","arguments":"","status":"in_progress"})"),
      rframe("response.function_call_arguments.delta", 3, head + R"("delta":"{\"a\":")"),
      rframe("response.function_call_arguments.delta", 4, head + R"("delta":"1}")"),
      rframe("response.function_call_arguments.done", 5, head + R"("arguments":"{\"a\":1}")"),
      rframe("response.output_item.done", 6,
             R"("output_index":0,"item":{"id":")" + fc +
                 R"(","type":"function_call","call_id":"call_1","name":"lookup","arguments":"{\"a\":1}","status":"completed"})"),
  };
  EXPECT_EQ(std::vector<std::string>(r.frames.begin() + 2, r.frames.end() - 1), expected);
}

// The true flag marks a custom tool. It changes the item type and the event names, and the payload
// goes into "input" instead of "arguments", as raw text that need not be JSON.
TEST(ResponsesTools, CustomToolCallWithNamespaceAndCaller) {
  Event start = Event::ToolCallStarted{0, "c", "grammar", true, "ns", boost::json::value(boost::json::object{{"k", 1}})};
  Event done = tool_done(0, "c", "grammar", "raw text", true);
  // The tool_done builder takes neither a namespace nor a caller, so both are written into the
  // event afterwards to agree with the start event.
  done.get_if<Event::ToolCallCompleted>()->call.tool_namespace = "ns";
  done.get_if<Event::ToolCallCompleted>()->call.caller = boost::json::object{{"k", 1}};
  ResponsesRun r = run_responses({start, tool_args(0, "raw text"), done, completed()});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(frame_types(r.frames),
            (Types{"response.created", "response.in_progress", "response.output_item.added",
                   "response.custom_tool_call_input.delta", "response.custom_tool_call_input.done",
                   "response.output_item.done", "response.completed"}));
  // Frame 5 is the item's done frame. Namespace and caller sit between the name and the input, and
  // the text comparison depends on that order.
  auto item = parse_frame(r.frames[5]).data.at("item");
  EXPECT_EQ(jsonio::compact_json(item),
            R"({"id":")" + encode::stable_public_id("fc", kRespId + ":c") +
                R"(","type":"custom_tool_call","call_id":"c","name":"grammar","namespace":"ns","caller":{"k":1},"input":"raw text","status":"completed"})");
}

// An announcement without an item id leaves the call without one: no id is derived in its place.
// Argument delta and done frames refer to an item by item_id, so they are left out, and the
// arguments appear only in the done item.
TEST(ResponsesTools, AnnouncedCallWithoutIdStreamsNoArguments) {
  ResponsesRun r = run_responses({text("x"),
                                  Event::ProviderOutputItemStarted{5, K::function_call, std::nullopt, std::nullopt,
                                                                   std::nullopt},
                                  tool_start(5, "c", "f"), tool_args(5, "{}"), tool_done(5, "c", "f", "{}"),
                                  completed()});
  ASSERT_EQ(r.error, "");
  // The text used frames 2 to 4 for its item, content part and delta, so the call is added in
  // frame 5. Its output_index is 1, the next free place, and not the provider's index 5. The
  // announcement itself sent no frame.
  EXPECT_EQ(r.frames[5], rframe("response.output_item.added", 5,
                                R"("output_index":1,"item":{"type":"function_call","call_id":"c","name":"f","arguments":"","status":"in_progress"})"));
  EXPECT_EQ(r.frames[6], rframe("response.output_item.done", 6,
                                R"("output_index":1,"item":{"type":"function_call","call_id":"c","name":"f","arguments":"{}","status":"completed"})"));
}

// The provider closes the item as incomplete without a tool completion event. The call is then
// closed at the finish, and the provider's status must survive into the final response.
TEST(ResponsesTools, ProviderStatusOfACall) {
  const std::vector<Event> prefix = {
      Event::ProviderOutputItemStarted{0, K::function_call, "fc_1", S::in_progress, std::nullopt},
      tool_start(0, "c", "f"),
      Event::ProviderOutputItemCompleted{0, K::function_call, "fc_1", S::incomplete, std::nullopt}};
  auto closed_by_finish = prefix;
  closed_by_finish.push_back(incomplete());
  ResponsesRun r = run_responses(closed_by_finish);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(last_response(r.frames).at("output").at(0).at("status"), "incomplete");

  auto conflicting = prefix;
  Event done = tool_done(0, "c", "f", "");
  // The item id is set to match the announcement so that the status is the only disagreement. A
  // differing id would be refused earlier or with another message, and the status rule would go
  // untested.
  done.get_if<Event::ToolCallCompleted>()->call.item_id = "fc_1";
  done.get_if<Event::ToolCallCompleted>()->call.status = S::completed;
  conflicting.push_back(done);
  EXPECT_EQ(run_responses(conflicting).error, "Responses tool completion changed provider status.");
}

// Every item frame's output_index is the item's place in the final
// response's output list.
void expect_output_indexes_match(const ResponsesRun& r) {
  // The response is kept in a named object because the reference to its output list below must
  // stay valid for the whole loop.
  const boost::json::object response = last_response(r.frames);
  const boost::json::array& output = response.at("output").as_array();
  std::size_t items = 0;
  for (const std::string& f : r.frames) {
    const boost::json::object data = parse_frame(f).data;
    // Delta, part and opening frames have no item member; only the added and done frames of items
    // are compared.
    if (!data.contains("item")) continue;
    ++items;
    // Boost.JSON parses a small positive number as a signed integer, so as_uint64 would throw
    // here; to_number converts it and checks the range.
    const auto at = static_cast<std::size_t>(data.at("output_index").to_number<std::uint64_t>());
    // The bound is checked before the index is used. A fatal assertion leaves only this helper, so
    // the calling test carries on after it.
    ASSERT_LT(at, output.size()) << f;
    EXPECT_EQ(output[at].at("type"), data.at("item").at("type")) << f;
    // Some items have no id at all, so presence is compared first, and the values only when the
    // frame has one.
    EXPECT_EQ(output[at].as_object().if_contains("id") != nullptr,
              data.at("item").as_object().if_contains("id") != nullptr) << f;
    if (auto* id = data.at("item").as_object().if_contains("id")) {
      EXPECT_EQ(output[at].at("id"), *id) << f;
    }
  }
  // Without this count, a run that sent no item frames would pass with nothing compared.
  EXPECT_GT(items, 0u);
}

// The first announced call receives no start event and must not reserve a place. The provider
// numbers the other two items 1 and 2, but the final list has two entries, so their frames may
// only use 0 and 1. A place taken at announcement time would push an index past the end. The
// second call gets no completion event either and is closed by the finish.
TEST(ResponsesTools, AnAnnouncedCallThatNeverStartsLeavesNoGap) {
  ResponsesRun r = run_responses({Event::ProviderOutputItemStarted{0, K::function_call, "fc_search", std::nullopt,
                                                                   std::nullopt},
                                  Event::ProviderOutputItemStarted{1, K::message, "m", std::nullopt, std::nullopt},
                                  Event::ProviderTextDelta{1, "m", "a"},
                                  Event::ProviderOutputItemStarted{2, K::function_call, "fc_2", std::nullopt,
                                                                   std::nullopt},
                                  tool_start(2, "c", "f"), tool_args(2, "{}"),
                                  Event::ProviderOutputItemCompleted{1, K::message, "m", std::nullopt, std::nullopt},
                                  completed()});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(last_response(r.frames).at("output").as_array().size(), 2u);
  expect_output_indexes_match(r);
}

// Here the start comes first and the announcement, with its own item id, second. The announcement
// must attach to the open call instead of adding another item, which is why the output holds just
// the text and one call.
TEST(ResponsesTools, ACallStartedBeforeItsAnnouncementIsAdopted) {
  const std::vector<Event> prefix = {
      text("x"), tool_start(3, "c", "f"),
      Event::ProviderOutputItemStarted{3, K::function_call, "fc_provider", S::in_progress, std::nullopt},
      tool_args(3, "{}")};
  Event done = tool_done(3, "c", "f", "{}");
  // The announcement bound the call to the provider's id, so the completion has to name that id,
  // even though clients keep seeing the derived one.
  done.get_if<Event::ToolCallCompleted>()->call.item_id = "fc_provider";
  auto adopted = prefix;
  adopted.push_back(done);
  adopted.push_back(completed());
  ResponsesRun r = run_responses(adopted);
  ASSERT_EQ(r.error, "");
  expect_output_indexes_match(r);
  const boost::json::object response = last_response(r.frames);
  const boost::json::array& output = response.at("output").as_array();
  ASSERT_EQ(output.size(), 2u);
  // The id shown when the call started stays.
  EXPECT_EQ(output[1].at("id").as_string(), encode::stable_public_id("fc", kRespId + ":c"));
  EXPECT_EQ(output[1].at("status"), "completed");

  // The completion must still carry the announced id.
  auto other = prefix;
  done.get_if<Event::ToolCallCompleted>()->call.item_id = "fc_other";
  other.push_back(done);
  EXPECT_EQ(run_responses(other).error, "Responses tool completion changed streamed identity or bytes.");
}

// Each case is a short stream in which the last event breaks one rule and the ones before it only
// set up the state. The message is compared in full, so a case cannot pass by hitting a different
// rule.
TEST(ResponsesTools, ContractRefusals) {
  struct Case {
    std::vector<Event> events;
    std::string message;
  };
  // Completion arguments are compared byte for byte: {} and { } mean the same JSON but count as a
  // change. The name and the custom flag are held to the start event in the same way.
  // Announcements follow stricter rules by kind: a reasoning item needs an id, a function call
  // does not, and only a message may carry a phase.
  const std::vector<Case> cases = {
      {{tool_start(0, "c", "f"), tool_start(0, "c", "f")}, "A Responses tool-call index was started twice."},
      // Two calls with one id cannot be told apart: the rule of every route.
      {{tool_start(0, "c", "f"), tool_start(1, "c", "g")}, "A Responses tool-call ID was started twice."},
      {{Event::ProviderOutputItemStarted{0, K::message, "m", std::nullopt, std::nullopt}, tool_start(0, "c", "f")},
       "Responses tool call reused a non-tool provider output item."},
      {{tool_args(0, "x")}, "Responses tool event arrived before tool-call start."},
      {{tool_start(0, "c", "f"), tool_done(0, "c", "f", ""), tool_args(0, "x")},
       "Responses tool event arrived after item completion."},
      {{tool_start(0, "c", "f"), tool_args(0, "{}"), tool_done(0, "c", "f", "{ }")},
       "Responses tool completion changed streamed identity or bytes."},
      {{tool_start(0, "c", "f"), tool_done(0, "c", "g", "")},
       "Responses tool completion changed streamed identity or bytes."},
      {{tool_start(0, "c", "f"), tool_done(0, "c", "f", "", true)},
       "Responses tool completion changed streamed identity or bytes."},
      {{Event::ProviderOutputItemStarted{0, K::function_call, std::nullopt, std::nullopt, std::nullopt},
        Event::ProviderOutputItemStarted{0, K::function_call, std::nullopt, std::nullopt, std::nullopt}},
       "Responses provider output-item index was started twice."},
      {{Event::ProviderOutputItemStarted{0, K::reasoning, std::nullopt, std::nullopt, std::nullopt}},
       "Responses provider output item omitted its required item ID."},
      {{Event::ProviderOutputItemStarted{0, K::function_call, "f", std::nullopt, events::MessagePhase::commentary}},
       "Responses provider attached a message phase to a non-message item."},
      {{Event::ProviderOutputItemCompleted{0, K::message, "m", std::nullopt, std::nullopt}},
       "Responses output item completed before its start."},
      {{Event::ProviderOutputItemStarted{0, K::message, "m", std::nullopt, std::nullopt},
        Event::ProviderOutputItemCompleted{0, K::message, "other", std::nullopt, std::nullopt}},
       "Responses output item changed provider identity at completion."},
      {{Event::ProviderOutputItemStarted{0, K::message, "m", std::nullopt, std::nullopt},
        Event::ProviderOutputItemCompleted{0, K::message, "m", std::nullopt, std::nullopt},
        Event::ProviderOutputItemCompleted{0, K::message, "m", std::nullopt, std::nullopt}},
       "Responses message item completed twice."},
      {{Event::ProviderOutputItemStarted{0, K::reasoning, "r", std::nullopt, std::nullopt},
        Event::ProviderOutputItemCompleted{0, K::reasoning, "r", std::nullopt, std::nullopt},
        Event::ProviderOutputItemCompleted{0, K::reasoning, "r", std::nullopt, std::nullopt}},
       "Responses reasoning item completed twice."},
      {{Event::ProviderOutputItemStarted{0, K::message, "m", std::nullopt, std::nullopt},
        Event::ProviderOutputItemCompleted{0, K::message, "m", std::nullopt, std::nullopt},
        Event::ProviderTextDelta{0, "m", "late"}},
       "Responses content arrived after message completion."},
  };
  for (const Case& c : cases) EXPECT_EQ(run_responses(c.events).error, c.message) << c.message;
}

// Log probabilities for an unknown index open a message before the provider announces it. The
// later announcement fills in what was missing, here the commentary phase, and sends no second
// added frame.
TEST(ResponsesTools, InferredMessageIsConfirmedByItsAnnouncement) {
  const boost::json::value records = boost::json::array();
  ResponsesRun r = run_responses({Event::ProviderResponsesLogprobs{2, 0, "m", "item_done", records},
                                  Event::ProviderOutputItemStarted{2, K::message, "m", S::in_progress,
                                                                   events::MessagePhase::commentary},
                                  completed()});
  ASSERT_EQ(r.error, "");
  // The message has no text, so there is no delta frame, yet its content part is still opened and
  // closed.
  EXPECT_EQ(frame_types(r.frames),
            (Types{"response.created", "response.in_progress", "response.output_item.added",
                   "response.content_part.added", "response.output_text.done", "response.content_part.done",
                   "response.output_item.done", "response.completed"}));
  // Frame 6 is the item's done frame. The phase arrived only with the announcement, after the
  // message had been opened, and still has to be present here.
  EXPECT_EQ(jsonio::compact_json(parse_frame(r.frames[6]).data.at("item")),
            R"({"id":"m","type":"message","role":"assistant","status":"completed","content":[{"type":"output_text","text":"","annotations":[],"logprobs":[]}],"phase":"commentary"})");
  // A second announcement is refused.
  EXPECT_EQ(run_responses({Event::ProviderResponsesLogprobs{2, 0, "m", "delta", records},
                           Event::ProviderOutputItemStarted{2, K::message, "m", std::nullopt, std::nullopt},
                           Event::ProviderOutputItemStarted{2, K::message, "m", std::nullopt, std::nullopt}})
                .error,
            "Responses provider output-item index was started twice.");
}

// Text and summary deltas open their items too, and the later announcements adopt them: two items
// result, not four. The reasoning item has no completion event and is closed by the finish.
// Adoption requires the same id, so announcing "n" over the open message "m" is refused.
TEST(ResponsesTools, ItemsOpenedByContentAreAdoptedByALaterAnnouncement) {
  ResponsesRun r = run_responses({Event::ProviderTextDelta{1, "m", "a"},
                                  Event::ProviderOutputItemStarted{1, K::message, "m", std::nullopt, std::nullopt},
                                  summary(2, 0, "r", "x"),
                                  Event::ProviderOutputItemStarted{2, K::reasoning, "r", std::nullopt, std::nullopt},
                                  Event::ProviderOutputItemCompleted{1, K::message, "m", std::nullopt, std::nullopt},
                                  completed()});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(last_response(r.frames).at("output").as_array().size(), 2u);
  EXPECT_EQ(run_responses({Event::ProviderTextDelta{1, "m", "a"},
                           Event::ProviderOutputItemStarted{1, K::message, "n", std::nullopt, std::nullopt}})
                .error,
            "Responses message item changed provider identity.");
}

// The item JSON is passed through as the provider gave it, while its index 9 becomes output_index
// 0, the place in this response. Progress payloads are reworked: type, sequence number and output
// index come from the encoder, and the other members are kept.
TEST(ResponsesHosted, StartedProgressCompleted) {
  ResponsesRun r = run_responses({
      Event::HostedToolItemStarted{9, "ws_1", "web_search_call", R"({"id":"ws_1","type":"web_search_call","status":"in_progress"})"},
      Event::HostedToolItemProgress{9, "ws_1", "response.web_search_call.searching",
                                    R"({"type":"x","a":1,"b":2,"c":3})"},
      Event::HostedToolItemProgress{9, "ws_1", "response.web_search_call.searching",
                                    R"({"sequence_number":7,"output_index":5,"item_id":"ws_1"})"},
      Event::HostedToolItemCompleted{9, "ws_1", "web_search_call", R"({"id":"ws_1","type":"web_search_call","status":"completed"})"},
      completed(),
  });
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.frames[2], rframe("response.output_item.added", 2,
                                R"("output_index":0,"item":{"id":"ws_1","type":"web_search_call","status":"in_progress"})"));
  // Removing "type" moved the last member into its place.
  EXPECT_EQ(r.frames[3], rframe("response.web_search_call.searching", 3, R"("c":3,"a":1,"b":2,"output_index":0)"));
  // Removing sequence_number moves item_id to the front. The provider's 7 and 5 give way to the
  // encoder's own sequence number 4 and output index 0.
  EXPECT_EQ(r.frames[4],
            rframe("response.web_search_call.searching", 4, R"("item_id":"ws_1","output_index":0)"));
  EXPECT_EQ(r.frames[5], rframe("response.output_item.done", 5,
                                R"("output_index":0,"item":{"id":"ws_1","type":"web_search_call","status":"completed"})"));
  EXPECT_EQ(r.frames.size(), 7u);  // nothing left to close
}

// A hosted item still open at the finish gets a done frame with the JSON from its start. No status
// or type is added, even though the finish is incomplete, unlike function calls, whose status the
// encoder writes itself.
TEST(ResponsesHosted, OpenItemIsClosedAtFinishUnchanged) {
  ResponsesRun r = run_responses({Event::HostedToolItemStarted{1, "h", "code_interpreter_call", R"({"id":"h","n":[1]})"},
                                  incomplete()});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.frames[3], rframe("response.output_item.done", 3, R"("output_index":0,"item":{"id":"h","n":[1]})"));
}

// These streams use an arbitrary item type, "t_call" or "t", so the rules checked here do not
// depend on a known hosted tool.
TEST(ResponsesHosted, ContractRefusals) {
  const Event start = Event::HostedToolItemStarted{1, "h", "t_call", R"({"id":"h"})"};
  const Event done = Event::HostedToolItemCompleted{1, "h", "t_call", R"({"id":"h"})"};
  struct Case {
    std::vector<Event> events;
    std::string message;
  };
  // The id inside the JSON must be a string: the array [1] parses but has no id, and a numeric id
  // is treated as missing. At completion it is compared with the id from the start. An event name
  // with a line break is refused because server-sent events are framed by lines, and the part
  // after the break would be read as a data field of its own.
  const std::vector<Case> cases = {
      {{start, start}, "Responses hosted tool item was started twice."},
      {{Event::HostedToolItemStarted{1, "h", "t", "{"}}, "Responses hosted tool item is not valid JSON."},
      {{Event::HostedToolItemStarted{1, "h", "t", "[1]"}}, "Responses hosted tool item omitted its item ID."},
      {{Event::HostedToolItemStarted{1, "h", "t", R"({"id":5})"}}, "Responses hosted tool item omitted its item ID."},
      {{Event::HostedToolItemProgress{1, "h", "e", "{}"}}, "Responses hosted tool event arrived before its item."},
      {{start, done, Event::HostedToolItemProgress{1, "h", "e", "{}"}},
       "Responses hosted tool event arrived after item completion."},
      {{start, Event::HostedToolItemProgress{1, "h", "e", "[]"}},
       "Responses hosted tool progress payload is not a JSON object."},
      {{start, Event::HostedToolItemProgress{1, "h", "e\ndata: x", "{}"}},
       "Responses hosted tool event type is not a valid event name."},
      {{done}, "Responses hosted tool item completed before its start."},
      {{start, done, done}, "Responses hosted tool item completed twice."},
      {{start, Event::HostedToolItemCompleted{1, "h", "t", R"({"id":"other"})"}},
       "Responses hosted tool item changed provider identity."},
      {{start, Event::HostedToolItemCompleted{1, "h", "t", "nope"}}, "Responses hosted tool item is not valid JSON."},
  };
  // Equality also rules out streams that succeed, since their error is the empty string.
  for (const Case& c : cases) EXPECT_EQ(run_responses(c.events).error, c.message) << c.message;
}

}  // namespace

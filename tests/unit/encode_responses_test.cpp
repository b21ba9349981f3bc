// The Responses encoder's lifecycle, frames, response object, usage, message
// items and terminals.
#include <gtest/gtest.h>

#include <malloc.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "encode_responses/sse_encoder.h"
#include "jsonio/budget.h"
#include "jsonio/compact_json.h"
#include "support/child_peak.h"
#include "support/event_builders.h"
#include "support/responses_frames.h"
#include "web_search/admission.h"

namespace {

using encode_responses::ResponsesSseEncoder;
using encode_responses::envelope::ResponsesEnvelope;
using events::Event;
using namespace testing_support;
using Frames = std::vector<std::string>;

// The encoder announces a message with empty content before it opens a part, so the text and the
// refusal tests expect these same members. The item sits at output index 0 because nothing
// precedes it in those runs.
const std::string kMsgItemAdded =
    R"("output_index":0,"item":{"id":")" + kMsgId + R"(","type":"message","role":"assistant","status":"in_progress","content":[]})";
// Builds the members shared by the frames of a message's parts, which name their item by id and
// position. The result is a bare member list without braces, so `rest` must hold at least one
// member or the joined JSON ends in a stray comma. Item level frames don't use it, since their id
// is inside the item object.
std::string msg_members(const std::string& rest) { return R"("item_id":")" + kMsgId + R"(","output_index":0,)" + rest; }

TEST(ResponsesSseEncoder, StartGivesCreatedAndInProgress) {
  auto enc = responses_encoder();
  auto opened = enc.start();
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, opening_frames());
  // The id is compared with a literal, so it has to come out the same on every run for the
  // helper's fixed inputs.
  EXPECT_EQ(enc.response_id(), "resp_9456bdfa12ea76959c94a3572f5d91c7");
}

TEST(ResponsesSseEncoder, CompletedRightAfterStart) {
  ResponsesRun r = run_responses({completed()});
  ASSERT_EQ(r.error, "");
  Frames expected = opening_frames();
  // The two opening frames take sequence numbers 0 and 1, so the first frame after them is number
  // 2. The other frame tests count on from the same point.
  expected.push_back(rframe("response.completed", 2, R"("response":)" + response_json("completed")));
  EXPECT_EQ(r.frames, expected);
}

TEST(ResponsesSseEncoder, TextMessageFramesAndCompletedResponse) {
  // The second delta holds quote marks, so escaping is checked in each place the text appears
  // again: the delta, the finished text, the finished part, the item and the final response.
  ResponsesRun r = run_responses({text("Hi "), text("\"you\""), usage(10, 4, 3, 1), completed()});
  ASSERT_EQ(r.error, "");
  const std::string item_done =
      R"({"id":")" + kMsgId +
      R"(","type":"message","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Hi \"you\"","annotations":[]}]})";
  // The total is 10 + 4 = 14: the 3 cached tokens and the 1 reasoning token are details of those
  // counts and are not added again. The event gave no cache write count, so it is shown as 0 and
  // also named as unreported, which lets a client tell it from a real zero.
  const std::string usage_json =
      R"({"input_tokens":10,"input_tokens_details":{"cached_tokens":3,"cache_write_tokens":0},"output_tokens":4,"output_tokens_details":{"reasoning_tokens":1},"total_tokens":14,"unreported_token_details":["cache_write_tokens"]})";
  Frames expected = opening_frames();
  expected.push_back(rframe("response.output_item.added", 2, kMsgItemAdded));
  expected.push_back(rframe("response.content_part.added", 3,
                            msg_members(R"("content_index":0,"part":{"type":"output_text","text":"","annotations":[]})")));
  expected.push_back(rframe("response.output_text.delta", 4, msg_members(R"("content_index":0,"delta":"Hi ","logprobs":[])")));
  // Each text event gives its own delta frame; neighbouring deltas are not joined.
  expected.push_back(
      rframe("response.output_text.delta", 5, msg_members(R"("content_index":0,"delta":"\"you\"","logprobs":[])")));
  // No event ended the text, so the single completed event has to close everything that is open,
  // from the inside out: the text (6), the part (7), the item (8) and then the response (9).
  expected.push_back(
      rframe("response.output_text.done", 6, msg_members(R"("content_index":0,"text":"Hi \"you\"","logprobs":[])")));
  expected.push_back(rframe(
      "response.content_part.done", 7,
      msg_members(R"("content_index":0,"part":{"type":"output_text","text":"Hi \"you\"","annotations":[]})")));
  expected.push_back(rframe("response.output_item.done", 8, R"("output_index":0,"item":)" + item_done));
  expected.push_back(
      rframe("response.completed", 9, R"("response":)" + response_json("completed", "[" + item_done + "]", usage_json)));
  EXPECT_EQ(r.frames, expected);
}

TEST(ResponsesSseEncoder, RefusalMessageFrames) {
  ResponsesRun r = run_responses({refusal("no"), completed()});
  ASSERT_EQ(r.error, "");
  // The refusal closes the item with status "completed": refusing is a normal end of the message,
  // not a failure of it.
  const std::string item_done = R"({"id":")" + kMsgId +
                                R"(","type":"message","role":"assistant","status":"completed","content":[{"type":"refusal","refusal":"no"}]})";
  Frames expected = opening_frames();
  expected.push_back(rframe("response.output_item.added", 2, kMsgItemAdded));
  // A refusal part carries neither annotations nor, in its delta and done frames, probability
  // records, so these frames are shorter than their text counterparts.
  expected.push_back(
      rframe("response.content_part.added", 3, msg_members(R"("content_index":0,"part":{"type":"refusal","refusal":""})")));
  expected.push_back(rframe("response.refusal.delta", 4, msg_members(R"("content_index":0,"delta":"no")")));
  expected.push_back(rframe("response.refusal.done", 5, msg_members(R"("content_index":0,"refusal":"no")")));
  expected.push_back(rframe("response.content_part.done", 6,
                            msg_members(R"("content_index":0,"part":{"type":"refusal","refusal":"no"})")));
  expected.push_back(rframe("response.output_item.done", 7, R"("output_index":0,"item":)" + item_done));
  expected.push_back(rframe("response.completed", 8, R"("response":)" + response_json("completed", "[" + item_done + "]")));
  EXPECT_EQ(r.frames, expected);
}

// Each terminal event is fed to a fresh stream with no output, so the last frame depends on that
// event alone and its sequence number is 2 in each case.
TEST(ResponsesSseEncoder, TerminalsAndTheirResponseObjects) {
  struct Case {
    Event terminal;
    std::string type;
    std::string response;
  };
  // A stop sequence and a pause both end as a plain completed response. The stop string "END"
  // appears nowhere in the expected object, so a client can't tell these endings apart. An
  // incomplete end fills the incomplete details and leaves the error null; a failure does the
  // reverse.
  const std::vector<Case> cases = {
      {completed(), "response.completed", response_json("completed")},
      {stop_sequence("END"), "response.completed", response_json("completed")},
      {paused(), "response.completed", response_json("completed")},
      {incomplete(), "response.incomplete",
       response_json("incomplete", "[]", "null", "null", R"({"reason":"max_output_tokens"})")},
      {provider_failed("upstream broke"), "response.failed",
       response_json("failed", "[]", "null", R"({"code":"server_error","message":"upstream broke"})")},
  };
  for (const Case& c : cases) {
    ResponsesRun r = run_responses({c.terminal});
    ASSERT_EQ(r.error, "") << c.type;
    EXPECT_EQ(r.frames.back(), rframe(c.type, 2, R"("response":)" + c.response));
  }
}

// When the response is cut off, messages still open are closed with a status that depends on who
// owns them: the gateway's own message counts as completed, while a provider message that never
// reported its end takes the incomplete status of the response.
TEST(ResponsesSseEncoder, IncompleteClosesGatewayMessageCompletedAndProviderMessageIncomplete) {
  // The provider's index 7 does not leave a gap: its message becomes the second entry of the
  // output, right after the gateway message.
  ResponsesRun r = run_responses({text("a"), Event::ProviderTextDelta{7, "pm", "b"}, incomplete()});
  ASSERT_EQ(r.error, "");
  boost::json::object response = last_response(r.frames);
  const auto& output = response.at("output").as_array();
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[0].at("status"), "completed");
  EXPECT_EQ(output[1].at("status"), "incomplete");
  EXPECT_EQ(output[1].at("id"), "pm");
  // The completion time stays null unless the response really completed, even though one of its
  // items did.
  EXPECT_EQ(response.at("completed_at"), nullptr);
}

// Three usage events are fed. The second replaces the first as a whole, so neither the 50 cached
// nor the 7 reasoning tokens survive. The third lacks an output count and is dropped, so its 1000
// input tokens must not appear either.
TEST(ResponsesSseEncoder, UsageSnapshotsReplaceWholeAndPartialOnesAreIgnored) {
  events::Usage later;
  later.input_tokens = 2;
  later.output_tokens = 1;
  // The cache counts add up to more than the 2 input tokens on purpose of the check below: the
  // total stays 2 + 1 = 3, so cache reads and writes are not summed into it. With a write count
  // present, the list of unreported details is absent.
  later.cached_input_tokens = 1;
  later.cache_creation_input_tokens = 5;
  later.cache_creation_1h_input_tokens = 4;
  later.reasoning_tokens = 0;
  ResponsesRun r = run_responses({usage(100, 90, 50, 7), Event::Usage{later}, usage(1000, std::nullopt), completed()});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(jsonio::compact_json(last_response(r.frames).at("usage")),
            R"({"input_tokens":2,"input_tokens_details":{"cached_tokens":1,"cache_write_tokens":5,"cache_write_1h_tokens":4},"output_tokens":1,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":3})");
}

// The request's parameters are shown again in each response object, so all three frames are
// searched: created, in_progress and completed.
TEST(ResponsesSseEncoder, EnvelopeIsEchoedWithIgnoredParametersInEveryResponse) {
  ResponsesEnvelope env;
  env.metadata = boost::json::object{{"k", "v"}};
  env.parallel_tool_calls = false;
  env.temperature = 0.5;
  env.tool_choice = nullptr;
  // The value is a JSON string, not a number. It must come back with its quotes, because the
  // encoder echoes what it was given and does not convert it.
  env.max_output_tokens = "12";
  env.ignored_parameters = {"top_k", "seed"};
  ResponsesRun r = run_responses({completed()}, env);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.frames.size(), 3u);
  for (const std::string& f : r.frames) {
    EXPECT_NE(f.find(R"("metadata":{"k":"v"})"), std::string::npos);
    // The search text spans two neighbouring members and the comma after them, so it also fixes
    // their order.
    EXPECT_NE(f.find(R"("parallel_tool_calls":false,"temperature":0.5,)"), std::string::npos);
    EXPECT_NE(f.find(R"("tool_choice":null,)"), std::string::npos);
    EXPECT_NE(f.find(R"("max_output_tokens":"12",)"), std::string::npos);
    // The two closing braces in the search text show that this list is the last member of the
    // response object, and the response the last member of the frame.
    EXPECT_NE(f.find(R"(,"x-tessaline-ignored-parameters":["top_k","seed"]}})"), std::string::npos) << f;
  }
}

// Walks one encoder through its states and checks that each call made out of order is refused with
// its own message. A refused call leaves the encoder usable: after the early feed it can still be
// started and completed.
TEST(ResponsesSseEncoder, LifecycleRefusals) {
  auto enc = responses_encoder();
  auto early = enc.feed(text("x"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "Responses stream must be started before provider events.");
  // The carrier can be assigned before the stream starts, but only once; the second call fails
  // although the stream has not ended.
  ASSERT_TRUE(enc.assign_reasoning_carrier("sealed"));
  EXPECT_EQ(enc.assign_reasoning_carrier("again").error().message,
            "Responses reasoning carrier was assigned outside its open stream.");
  ASSERT_TRUE(enc.start());
  EXPECT_EQ(enc.start().error().message, "Responses stream was started more than once.");
  ASSERT_TRUE(enc.feed(completed()));
  EXPECT_TRUE(enc.terminal());
  EXPECT_EQ(enc.feed(text("late")).error().message, "Responses stream received an event after its terminal.");
  // Starting after the terminal still reports the repeated start, so that check takes precedence
  // over the one for a finished stream.
  EXPECT_EQ(enc.start().error().message, "Responses stream was started more than once.");

  // This encoder never had a carrier assigned, so the refusal at the end comes from the terminal
  // and can't be the one for a second assignment.
  auto closed = responses_encoder();
  ASSERT_TRUE(closed.start());
  ASSERT_TRUE(closed.feed(completed()));
  EXPECT_FALSE(closed.assign_reasoning_carrier("late"));
}

TEST(ResponsesSseEncoder, EventsItCannotRepresentAreRefused) {
  struct Case {
    Event event;
    std::string message;
  };
  // The four kinds of provider server tool event share one message, so a client sees the same
  // error whichever of them arrives first.
  const std::vector<Case> cases = {
      {Event::Image{"data:image/png;base64,AA=="}, "Generated image output requires Chat Completions or the Images API."},
      {Event::ChoiceLogprobsDelta{}, "Chat token probabilities cannot be projected on this surface."},
      {server_start(0, "s", "web_search"), "Responses cannot represent a provider server tool."},
      {server_args(0, "{}"), "Responses cannot represent a provider server tool."},
      {server_done(0, "s", "web_search", "{}"), "Responses cannot represent a provider server tool."},
      {Event::ServerToolResult{0, "{}"}, "Responses cannot represent a provider server tool."},
  };
  for (const Case& c : cases) {
    // The encoder is held outside the helper because the stream has to be fed again after the run
    // has reported its error.
    auto enc = responses_encoder();
    ResponsesRun r = run_responses(enc, {c.event});
    EXPECT_EQ(r.error, c.message);
    // The stream stays open: a failure can still end it.
    auto ended = enc.feed(provider_failed());
    ASSERT_TRUE(ended);
    // The terminal is the last frame of the call that feeds it, so the check looks at the back and
    // does not rely on how many closing frames come before it.
    EXPECT_EQ(parse_frame(ended->back()).type, "response.failed");
  }
}

// These events succeed but yield no frames. They must not consume a number either, or the client
// would see a gap in the sequence.
TEST(ResponsesSseEncoder, IgnoredEventsUseNoSequenceNumbers) {
  auto enc = responses_encoder();
  ResponsesRun r = run_responses(enc, {Event::GeminiThoughtPart{}, signature(0, "s"), Event::RedactedThinking{0, "d"},
                                       Event::TextBlockStarted{0}, citation("{}"), Event::SafeguardResults{}});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.frames.size(), 2u);
  // The counter holds the next number to be given out: 0 and 1 went to the opening frames, so it
  // stands at 2.
  EXPECT_EQ(enc.sequence_number(), 2u);
}

// The rule holds in one direction. Text after a refusal is an error, also when the message began
// with text, while a refusal after text is accepted and opens a second part.
TEST(ResponsesSseEncoder, TextNeverFollowsARefusal) {
  EXPECT_EQ(run_responses({refusal("b"), text("a")}).error, "Responses output cannot mix text and refusal deltas.");
  EXPECT_EQ(run_responses({text("a"), refusal("b"), text("c")}).error,
            "Responses output cannot mix text and refusal deltas.");
}

// A content filter that cuts text short ends the message with a refusal part
// after the text part: each part's frames carry its own content index.
TEST(ResponsesSseEncoder, ARefusalAfterTextEndsTheMessageInASecondPart) {
  // Both cases add up to "Hello" followed by an empty refusal, so one set of expectations fits
  // both. The second case splits the text and repeats the refusal, which must extend the refusal
  // part already open and not open a third one.
  const std::vector<std::vector<Event>> cases = {
      {text("Hello"), refusal(""), completed()},
      {text("Hel"), text("lo"), refusal(""), refusal(""), completed()},
  };
  for (const auto& events : cases) {
    ResponsesRun r = run_responses(events);
    ASSERT_EQ(r.error, "");
    std::map<std::string, std::set<std::int64_t>> indexes;  // by frame type
    for (const std::string& f : r.frames) {
      ParsedFrame p = parse_frame(f);
      // Frames about a whole item or response have no content index and are passed over. The sets
      // drop repeats, so they show which index each type uses but not how often or in what order.
      if (const auto* index = p.data.if_contains("content_index")) indexes[p.type].insert(index->as_int64());
    }
    using Set = std::set<std::int64_t>;
    EXPECT_EQ(indexes["response.content_part.added"], (Set{0, 1}));
    EXPECT_EQ(indexes["response.content_part.done"], (Set{0, 1}));
    EXPECT_EQ(indexes["response.output_text.delta"], Set{0});
    EXPECT_EQ(indexes["response.output_text.done"], Set{0});
    // The refusal deltas are empty strings, yet a delta frame is expected for them: an empty
    // refusal still counts as a refusal and is not dropped.
    EXPECT_EQ(indexes["response.refusal.delta"], Set{1});
    EXPECT_EQ(indexes["response.refusal.done"], Set{1});
    // The text part is done before the refusal part opens.
    std::vector<std::string> order;
    for (const std::string& f : r.frames) {
      ParsedFrame p = parse_frame(f);
      const auto* index = p.data.if_contains("content_index");
      // Deltas are left out because their number differs between the two cases; what remains is
      // the same sequence of opening and closing frames.
      if (index == nullptr || p.type.ends_with(".delta")) continue;
      order.push_back(p.type + " " + std::to_string(index->as_int64()));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"response.content_part.added 0", "response.output_text.done 0",
                                               "response.content_part.done 0", "response.content_part.added 1",
                                               "response.refusal.done 1", "response.content_part.done 1"}));
    const boost::json::object response = last_response(r.frames);
    EXPECT_EQ(response.at("status"), "completed");
    EXPECT_EQ(jsonio::compact_json(response.at("output").at(0).at("content")),
              R"([{"type":"output_text","text":"Hello","annotations":[]},{"type":"refusal","refusal":""}])");
  }
}

// Provider messages are matched by the provider's index, but clients see positions numbered by the
// encoder in the order the items open.
TEST(ResponsesSseEncoder, ProviderMessagesAreRenumberedAndKeepTheirIdentity) {
  ResponsesRun r = run_responses({text("g"), Event::ProviderTextDelta{3, "pm", "a"}, Event::ProviderTextDelta{3, "pm", "b"}});
  ASSERT_EQ(r.error, "");
  // Frames 0 to 4 are the two opening frames and the gateway message's item, part and delta. Frame
  // 5 therefore announces the provider message, whose index 3 has become 1.
  EXPECT_EQ(parse_frame(r.frames[5]).data.at("output_index"), 1);
  // The item id is fixed by the first event for a provider index. A different id at index 3 is
  // refused, as its text would otherwise be added to another message.
  EXPECT_EQ(run_responses({Event::ProviderTextDelta{3, "pm", "a"}, Event::ProviderTextDelta{3, "other", "b"}}).error,
            "Responses message item changed provider identity.");
  // The gateway message and a provider message are separate items.
  EXPECT_EQ(run_responses({Event::ProviderRefusalDelta{1, "pm", "no"}, text("x"), Event::ProviderRefusalDelta{1, "pm", "!"}})
                .error,
            "");
}

// Covers provider messages that are announced and completed by events of their own, with the
// optional phase label and status those events may carry.
TEST(ResponsesSseEncoder, ProviderMessageAnnouncementAndPhase) {
  using K = events::ProviderOutputItemKind;
  using S = events::ProviderOutputItemStatus;
  using P = events::MessagePhase;
  ResponsesRun r = run_responses({
      Event::ProviderOutputItemStarted{3, K::message, "pm", S::in_progress, P::final_answer},
      Event::ProviderTextDelta{3, "pm", "a"},
      Event::ProviderOutputItemCompleted{3, K::message, "pm", S::completed, std::nullopt},
      completed(),
  });
  ASSERT_EQ(r.error, "");
  // The announcement gives the item frame alone; the content part waits for the first text. The
  // provider's completion closes the message, so the later completed event adds just the terminal
  // frame.
  EXPECT_EQ(frame_types(r.frames),
            (std::vector<std::string>{"response.created", "response.in_progress", "response.output_item.added",
                                      "response.content_part.added", "response.output_text.delta",
                                      "response.output_text.done", "response.content_part.done",
                                      "response.output_item.done", "response.completed"}));
  EXPECT_EQ(jsonio::compact_json(parse_frame(r.frames[2]).data.at("item")),
            R"({"id":"pm","type":"message","role":"assistant","status":"in_progress","content":[],"phase":"final_answer"})");
  // The completion event named no phase, so the one from the announcement is kept. The next check
  // shows that a completion naming a different phase is an error.
  EXPECT_EQ(parse_frame(r.frames[7]).data.at("item").at("phase"), "final_answer");

  EXPECT_EQ(run_responses({Event::ProviderOutputItemStarted{3, K::message, "pm", std::nullopt, P::final_answer},
                           Event::ProviderOutputItemCompleted{3, K::message, "pm", std::nullopt, P::commentary}})
                .error,
            "Responses assistant message changed phase at completion.");
  EXPECT_EQ(run_responses({Event::ProviderOutputItemStarted{3, K::message, std::nullopt, std::nullopt, std::nullopt}}).error,
            "Responses provider output item omitted its required item ID.");

  // An announcement alone closes with one frame and empty content; a status
  // already set is kept.
  ResponsesRun bare = run_responses({Event::ProviderOutputItemStarted{0, K::message, "pm", std::nullopt, std::nullopt},
                                     Event::ProviderOutputItemCompleted{0, K::message, "pm", S::incomplete, std::nullopt},
                                     completed()});
  ASSERT_EQ(bare.error, "");
  // The five frames are the two opening ones, the item added, the item done and the terminal. No
  // content part frames appear, because no text ever opened a part.
  ASSERT_EQ(bare.frames.size(), 5u);
  EXPECT_EQ(jsonio::compact_json(parse_frame(bare.frames[3]).data.at("item")),
            R"({"id":"pm","type":"message","role":"assistant","status":"incomplete","content":[]})");
}

// Probability records arrive apart from the text they describe, tagged with the phase whose frame
// should show them. The test covers where each phase ends up and when the records come too late or
// have no text part to belong to.
TEST(ResponsesSseEncoder, ProbabilityRecordsByPhase) {
  const boost::json::value records = boost::json::array{boost::json::object{{"token", "a"}, {"logprob", -0.5}}};
  ResponsesRun r = run_responses({
      Event::ProviderResponsesLogprobs{0, 0, "pm", "delta", records},
      Event::ProviderResponsesLogprobs{0, 0, "pm", "text_done", records},
      Event::ProviderTextDelta{0, "pm", "a"},
      completed(),
      });
  ASSERT_EQ(r.error, "");
  // Records of the delta phase are sent at once in a delta with empty text. As they came first,
  // they also opened the item (2) and the part (3), which makes this frame number 4.
  EXPECT_EQ(r.frames[4], rframe("response.output_text.delta", 4,
                                R"("item_id":"pm","output_index":0,"content_index":0,"delta":"","logprobs":[{"token":"a","logprob":-0.5}])"));
  // The records for the finished text gave no frame when they arrived. They wait until the text
  // closes, after the delta "a" in frame 5, and are shown in frame 6.
  EXPECT_EQ(parse_frame(r.frames[6]).type, "response.output_text.done");
  EXPECT_EQ(jsonio::compact_json(parse_frame(r.frames[6]).data.at("logprobs")), R"([{"token":"a","logprob":-0.5}])");
  // Neither "content_part_done" nor "item_done" records were given.
  EXPECT_FALSE(parse_frame(r.frames[7]).data.at("part").as_object().contains("logprobs"));

  // Content index 1 is refused: records can be given for the first part of a message and no other.
  EXPECT_EQ(run_responses({Event::ProviderResponsesLogprobs{0, 1, "pm", "delta", records}}).error,
            "Responses probability records for multipart content are unsupported.");
  // After close only "terminal" records are still taken.
  using K = events::ProviderOutputItemKind;
  std::vector<Event> closed = {Event::ProviderOutputItemStarted{0, K::message, "pm", std::nullopt, std::nullopt},
                               Event::ProviderOutputItemCompleted{0, K::message, "pm", std::nullopt, std::nullopt}};
  // The sequence is copied because the unchanged one is used again below, with records of another
  // phase.
  auto terminal_after = closed;
  terminal_after.push_back(Event::ProviderResponsesLogprobs{0, 0, "pm", "terminal", records});
  terminal_after.push_back(completed());
  ResponsesRun late = run_responses(terminal_after);
  ASSERT_EQ(late.error, "");
  // The final response is built after the item closed, so it can still show these records. They
  // appear in a text part of the output although no text event was ever fed.
  EXPECT_EQ(jsonio::compact_json(last_response(late.frames).at("output").at(0).at("content").at(0).at("logprobs")),
            R"([{"token":"a","logprob":-0.5}])");
  // Records for the item's done frame have no place left to go once that frame has been written,
  // so they are an error and are not silently lost.
  closed.push_back(Event::ProviderResponsesLogprobs{0, 0, "pm", "item_done", records});
  EXPECT_EQ(run_responses(closed).error, "Responses probabilities arrived after item completion");
  // Records are of the text part, which a refusal has ended or never began.
  for (const char* phase : {"delta", "text_done"}) {
    SCOPED_TRACE(phase);
    EXPECT_EQ(run_responses({Event::ProviderTextDelta{0, "pm", "a"}, Event::ProviderRefusalDelta{0, "pm", "no"},
                             Event::ProviderResponsesLogprobs{0, 0, "pm", phase, records}})
                  .error,
              "Responses probabilities cannot attach to a refusal part.");
    EXPECT_EQ(run_responses({Event::ProviderRefusalDelta{0, "pm", "no"},
                             Event::ProviderResponsesLogprobs{0, 0, "pm", phase, records}})
                  .error,
              "Responses probabilities cannot attach to a refusal part.");
  }
}

// The limit is 1,048,576 bytes of records as measured in JSON, summed over the phases of one
// message. The helper subtracts 4 for the two brackets and two quotes, so `bytes` is the measured
// size and must be at least 4.
TEST(ResponsesSseEncoder, ProbabilityRecordsAreBoundedPerMessage) {
  // A JSON string of n bytes of payload measures n + 2.
  auto records_of = [](std::size_t bytes) { return boost::json::value(boost::json::array{std::string(bytes - 4, 'x')}); };
  // Two phases of 524,288 bytes each reach 1,048,576 exactly, which is still accepted.
  ResponsesRun exact = run_responses({Event::ProviderResponsesLogprobs{0, 0, "pm", "a", records_of(524288)},
                                      Event::ProviderResponsesLogprobs{0, 0, "pm", "b", records_of(524288)}});
  EXPECT_EQ(exact.error, "");
  // One byte more in the second phase makes 1,048,577 and fails, though each set of records is
  // well under the limit by itself.
  EXPECT_EQ(run_responses({Event::ProviderResponsesLogprobs{0, 0, "pm", "a", records_of(524288)},
                           Event::ProviderResponsesLogprobs{0, 0, "pm", "b", records_of(524289)}})
                .error,
            "Responses probability output exceeds the size limit.");
  // A single set above the limit fails with a different message from the one for the sum.
  EXPECT_EQ(run_responses({Event::ProviderResponsesLogprobs{0, 0, "pm", "a", records_of(1048577)}}).error,
            "Responses probability records exceed the size limit.");
}

TEST(ResponsesSseEncoder, ProviderAnnotations) {
  // The annotation comes before any text, so it has to open the item and its text part itself, in
  // frames 2 and 3, before it can be shown in frame 4.
  ResponsesRun r = run_responses({Event::ProviderTextAnnotation{0, "pm", R"({"type":"file_citation","index":2})"},
                                  Event::ProviderTextDelta{0, "pm", "t"}});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.frames[4], rframe("response.output_text.annotation.added", 4,
                                R"("item_id":"pm","output_index":0,"content_index":0,"annotation_index":0,"annotation":{"type":"file_citation","index":2})"));
  EXPECT_EQ(parse_frame(r.frames[3]).type, "response.content_part.added");
  // The annotation reaches the encoder as JSON text and is parsed there, so malformed input is an
  // error of the stream and never reaches a frame.
  EXPECT_EQ(run_responses({Event::ProviderTextAnnotation{0, "pm", "{"}}).error,
            "Responses text annotation is not valid JSON.");
  EXPECT_EQ(run_responses({Event::ProviderRefusalDelta{0, "pm", "no"}, Event::ProviderTextAnnotation{0, "pm", "{}"}}).error,
            "Responses annotation cannot attach to a refusal part.");
}

// The gateway's own search is shown as a finished item ahead of the output, and markers such as
// [1] in the gateway message become citations of the numbered results. Provider messages are left
// alone, even when their text holds the same marker.
TEST(ResponsesSseEncoder, GatewayMessageCitesTheGatewayWebSearch) {
  web_search::WebSearchAdmission ws;
  ws.query = "q";
  ws.requests = 2;
  ws.results = {{"https://a.example", "A"}, {"https://b.example", "B"}};
  auto enc = responses_encoder();
  enc.set_web_search(ws);
  ResponsesRun r = run_responses(enc, {text("x [1] y [2]"), Event::ProviderTextDelta{0, "pm", "x [1]"}, completed()});
  ASSERT_EQ(r.error, "");
  std::vector<std::string> types = frame_types(r.frames);
  // Opening, the web_search_call item (added, done), then the output.
  EXPECT_EQ(types[2], "response.output_item.added");
  EXPECT_EQ(types[3], "response.output_item.done");
  // The id is rebuilt here from the response id and a fixed suffix, so the encoder has to derive
  // it from the same string and prefix. A change to either would change the public id.
  const std::string ws_id = encode::stable_public_id("wsgw", kRespId + ":web_search");
  EXPECT_EQ(r.frames[3], rframe("response.output_item.done", 3,
                                R"("output_index":0,"item":{"type":"web_search_call","id":")" + ws_id +
                                    R"(","status":"completed","action":{"type":"search","query":"q"}})"));
  std::size_t citations = 0;
  for (std::size_t i = 0; i < r.frames.size(); ++i) {
    ParsedFrame f = parse_frame(r.frames[i]);
    if (f.type != "response.output_text.annotation.added") continue;
    EXPECT_EQ(std::string(f.data.at("item_id").as_string()), kMsgId);
    // The index counts citations within the message from 0, so the running count of frames seen so
    // far is the expected value.
    EXPECT_EQ(f.data.at("annotation_index"), citations);
    ++citations;
  }
  EXPECT_EQ(citations, 2u);
  boost::json::object response = last_response(r.frames);
  // The search item is output 0, so the gateway message is output 1. Offsets are zero based with
  // an exclusive end: in "x [1] y [2]" the first marker covers 2 to 5 and the second 8 to 11.
  EXPECT_EQ(jsonio::compact_json(response.at("output").at(1).at("content").at(0).at("annotations")),
            R"([{"type":"url_citation","url":"https://a.example","title":"A","start_index":2,"end_index":5},{"type":"url_citation","url":"https://b.example","title":"B","start_index":8,"end_index":11}])");
  EXPECT_EQ(response.at("output").at(2).at("content").at(0).at("annotations").as_array().size(), 0u);
  // Two searches were recorded, but no usage event arrived. The counters alone do not create a
  // usage object, so it stays null.
  EXPECT_EQ(jsonio::compact_json(response.at("usage")), "null");
}

// With a usage event present, the gateway's counters are added to it. A search that made 0
// requests is reported as 0 and not left out, and the 2 comes from the tool search prelude.
TEST(ResponsesSseEncoder, GatewayToolCountersAnnotateUsage) {
  web_search::WebSearchAdmission ws;
  ws.requests = 0;
  auto enc = responses_encoder();
  enc.set_web_search(ws);
  enc.set_tool_search_prelude(encode_responses::ToolSearchPrelude{{}, 2});
  ResponsesRun r = run_responses(enc, {usage(1, 1, 0, 0), completed()});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(jsonio::compact_json(last_response(r.frames).at("usage").at("server_tool_use_details")),
            R"({"web_search_requests":0,"tool_search_requests":2})");
}

// An encoder that holds its closings back gives, frame by frame, what one
// that writes them at once gives: the same frames in the same order with the
// same sequence numbers (frames that follow a held one in the same call wait
// behind it), each measured to the byte before it is written, and it takes
// no event while a frame waits.
ResponsesRun run_holding(ResponsesSseEncoder& enc, const std::vector<Event>& events) {
  enc.hold_closings();
  ResponsesRun r;
  // Takes the waiting frames one at a time until none is left. The size must be read before the
  // frame is taken, as it describes the frame that is next in line.
  const auto take_held = [&] {
    while (std::optional<std::uint64_t> bytes = enc.held_frame_bytes()) {
      // This feed is refused while a frame waits. It must also change nothing, or the frames that
      // follow would differ from those of the eager encoder.
      EXPECT_EQ(enc.feed(completed()).error().message, "Responses stream was fed before its held frames were taken.");
      std::string frame = enc.next_held_frame();
      EXPECT_EQ(*bytes, jsonio::string_bytes(frame.capacity()));
      // The string has no spare room, so it was reserved at its exact size. This is what makes the
      // measured size equal to the memory the frame takes.
      EXPECT_EQ(frame.capacity(), frame.size());
      r.frames.push_back(std::move(frame));
    }
  };
  auto opened = enc.start();
  if (!opened) return {{}, opened.error().message};
  r.frames = *opened;
  take_held();
  for (const Event& e : events) {
    auto fed = enc.feed(e);
    if (!fed) return {r.frames, fed.error().message};
    // Frames returned directly come before those held back by the same call, so they are appended
    // first and the held ones are drained after them.
    r.frames.insert(r.frames.end(), fed->begin(), fed->end());
    take_held();
  }
  return r;
}

TEST(ResponsesSseEncoder, HeldClosingsAreTheFramesWrittenAtOnce) {
  using K = events::ProviderOutputItemKind;
  using S = events::ProviderOutputItemStatus;
  const boost::json::value records = boost::json::array{boost::json::object{{"token", "a"}, {"logprob", -0.5}}};
  // The cases cover the ways an item gets closed: by the terminal, by a refusal after text, by the
  // provider's completion event, by the next item and by a failure. The call "call_2" and the
  // hosted search are never finished by an event of their own.
  const std::vector<std::vector<Event>> cases = {
      {text("Hel"), text("lo\n"), usage(3, 2, 0, 0), completed()},
      {text("Hello"), refusal("no"), refusal("!"), completed()},  // frames after a held one, in one call
      {Event::ProviderOutputItemStarted{3, K::message, "pm", S::in_progress, std::nullopt},
       Event::ProviderResponsesLogprobs{3, 0, "pm", "text_done", records}, Event::ProviderTextDelta{3, "pm", "a"},
       Event::ProviderTextAnnotation{3, "pm", R"({"type":"file_citation","index":0})"},
       Event::ProviderOutputItemCompleted{3, K::message, "pm", S::completed, std::nullopt}, text("after"),
       incomplete()},
      {thinking(0, "why"), Event::EncryptedReasoning{5, "rs_1", "sealed"}, tool_start(1, "call_1", "f"),
       tool_args(1, "{\"a\":"), tool_args(1, "1}"), tool_done(1, "call_1", "f", "{\"a\":1}"),
       tool_start(2, "call_2", "g"), completed()},
      {Event::HostedToolItemStarted{9, "ws_1", "web_search_call", R"({"id":"ws_1","type":"web_search_call"})"},
       text("x"), provider_failed()},
  };
  web_search::WebSearchAdmission ws;
  ws.query = "q";
  ws.results = {{"https://a.example", "A"}};
  ResponsesEnvelope envelope;
  envelope.include_encrypted_reasoning = true;
  envelope.tools = boost::json::parse(R"([{"type":"function","name":"f"}])");
  for (const std::vector<Event>& events : cases) {
    for (bool searched : {false, true}) {
      // An encoder serves one stream, so each comparison needs a pair built from the same envelope
      // and given the same search.
      auto eager = responses_encoder(envelope);
      auto holding = responses_encoder(envelope);
      if (searched) {
        eager.set_web_search(ws);
        holding.set_web_search(ws);
      }
      // Both runs must end without error before they are compared; otherwise two runs cut short at
      // the same event would count as equal.
      const ResponsesRun written = run_responses(eager, events);
      ASSERT_EQ(written.error, "");
      const ResponsesRun held = run_holding(holding, events);
      ASSERT_EQ(held.error, "");
      EXPECT_EQ(held.frames, written.frames);
    }
  }
}

// Bytes allocated, mapped chunks included.
std::size_t heap_in_use() {
  // Large blocks may be mapped separately by glibc and are then missing from the first figure.
  // Without the second term, a copy of a long text could go unnoticed.
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// At the end of a long answer the held frames borrow its text: what the
// closing holds before its frames are taken is a few small trees, and each
// frame, built alone, is the text once.
TEST(ResponsesSseEncoder, HeldClosingsBorrowTheTextTheyShow) {
  // The text is 8 MiB of a character that needs no JSON escape, so it takes the same number of
  // bytes in a frame as in memory.
  const std::string long_text(8 << 20, 'a');
  auto enc = responses_encoder();
  enc.hold_closings();
  ASSERT_TRUE(enc.start().has_value());
  ASSERT_TRUE(enc.feed(text(long_text)).has_value());
  // Measured once the encoder already holds the text, so the difference below shows what the
  // closing itself allocates.
  const std::size_t before = heap_in_use();
  auto fed = enc.feed(completed());
  ASSERT_TRUE(fed.has_value());
  EXPECT_TRUE(fed->empty());
  // The bound is 65,536 bytes, while one copy of the text would be 128 times that. The subtraction
  // is unsigned, so a heap that shrank would wrap to a huge value and fail the check.
  EXPECT_LT(heap_in_use() - before, std::size_t{64} << 10);
  std::vector<std::string> types;
  while (std::optional<std::uint64_t> bytes = enc.held_frame_bytes()) {
    const std::string frame = enc.next_held_frame();
    // The allowance of 4,096 bytes covers the JSON around the text. A frame that showed the text
    // twice, or reserved double the room, would exceed it.
    EXPECT_LT(*bytes, long_text.size() + 4096);
    types.push_back(parse_frame(frame).type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"response.output_text.done", "response.content_part.done",
                                             "response.output_item.done", "response.completed"}));
}

// What the encoder keeps of each kind of text is foretold before each event
// and counted at the room it takes, not the text's length: the growths
// foretold add up to exactly what the kept texts hold once fed, which is
// what the heap gave them, and past what the texts show (a text grown by
// doubling holds up to twice its length).
TEST(ResponsesSseEncoder, KeptTextsAreForetoldAtTheRoomTheyTake) {
  // These settings let reasoning be shown, so the encoder keeps its text and the reasoning rows
  // have something to measure.
  ResponsesEnvelope shown;
  shown.reasoning_output_exposed = true;
  shown.reasoning_displayed = true;
  shown.reasoning_summaries_suppressed = false;
  // `delta` builds the event for the step number and text it is given, and `before` lists events
  // fed ahead of the measurement, such as the tool call that must be started before it can take
  // arguments.
  struct Row {
    std::string name;
    ResponsesEnvelope envelope;
    std::function<Event(std::size_t, std::string)> delta;
    std::vector<Event> before;
  };
  // The row with two thinking items alternates between indexes 0 and 1, so two texts grow side by
  // side and the forecast has to use the room left in the right one.
  const std::vector<Row> rows = {
      {"gateway text", {}, [](std::size_t, std::string t) { return text(std::move(t)); }, {}},
      {"provider text", {}, [](std::size_t, std::string t) { return provider_text(std::move(t)); }, {}},
      {"refusal after text", {}, [](std::size_t, std::string t) { return refusal(std::move(t)); }, {text("a")}},
      {"thinking in two items", shown,
       [](std::size_t i, std::string t) { return thinking(static_cast<std::uint32_t>(i % 2), std::move(t)); }, {}},
      {"displayed reasoning", shown,
       [](std::size_t, std::string t) { return Event(Event::ReasoningTextDelta{std::move(t)}); }, {}},
      {"routed reasoning", shown, [](std::size_t, std::string t) { return reasoning_content(std::move(t)); }, {}},
      {"tool arguments", {}, [](std::size_t, std::string t) { return tool_args(0, std::move(t)); },
       {tool_start(0, "call_1", "f")}},
  };
  // Small deltas, then large ones, then small again: every growth path.
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 40; ++i) sizes.push_back(1 + i % 7);
  // The large deltas run from 256 bytes to 524,288 bytes, doubling each time, so some exceed the
  // room that doubling would give and force a growth to the exact size needed.
  for (std::size_t i = 0; i < 12; ++i) sizes.push_back(std::size_t{1} << (i + 8));
  for (std::size_t i = 0; i < 40; ++i) sizes.push_back(3 + i % 5);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto enc = responses_encoder(row.envelope);
    ASSERT_TRUE(enc.start().has_value());
    for (const Event& e : row.before) ASSERT_TRUE(enc.feed(e).has_value());
    // Both baselines are taken after the preparing events, so what those events left behind is not
    // counted as growth.
    const std::uint64_t kept_before = enc.kept_bytes();
    const std::size_t heap_before = heap_in_use();
    std::uint64_t foretold = 0;
    std::uint64_t shown_bytes = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      Event e = row.delta(i, std::string(sizes[i], 'x'));
      // The growth must be asked for before the feed, because it depends on the room left in the
      // kept text at that moment.
      const std::optional<std::uint64_t> growth = enc.kept_growth(e);
      ASSERT_TRUE(growth.has_value()) << i;
      foretold += *growth;
      shown_bytes += sizes[i];
      ASSERT_TRUE(enc.feed(e).has_value()) << i;
      // The sum is compared after each event and not just at the end, so a forecast that is too
      // high once and too low later can't cancel out.
      ASSERT_EQ(kept_before + foretold, enc.kept_bytes()) << i;
    }
    // Both figures are converted to signed values first, so a fall in heap use gives a negative
    // number and does not wrap.
    const std::int64_t heap_rise = static_cast<std::int64_t>(heap_in_use()) - static_cast<std::int64_t>(heap_before);
    // The sanitizers' allocator keeps no glibc heap figures.
    if (!testing_support::kInstrumented) {
      // The heap also holds small structures and rounds its blocks up, so the two figures are
      // allowed to differ by 16,384 bytes.
      EXPECT_NEAR(static_cast<double>(heap_rise), static_cast<double>(foretold), 16 << 10);
    }
    EXPECT_GE(foretold, shown_bytes);
  }
  auto enc = responses_encoder();
  ASSERT_TRUE(enc.start().has_value());
  // A text of 2,001 bytes that grew to hold 2,000 takes twice that.
  std::uint64_t foretold = 0;
  // The room goes from 1,000 to 2,000, which is filled exactly, and then the last single byte
  // doubles it to 4,000. The growths add up to the room of the final text alone, since each larger
  // block replaces the one before it.
  for (std::size_t size : {1000, 1000, 1}) {
    Event e = text(std::string(size, 'y'));
    foretold += enc.kept_growth(e).value_or(0);
    ASSERT_TRUE(enc.feed(e).has_value());
  }
  EXPECT_EQ(foretold, jsonio::string_bytes(4000));
  // Text the encoder does not keep is foretold as none.
  ResponsesEnvelope hidden;
  hidden.reasoning_summaries_suppressed = true;
  auto hiding = responses_encoder(hidden);
  ASSERT_TRUE(hiding.start().has_value());
  // No value means that the event adds to no kept text at all, which differs from a growth of
  // zero.
  EXPECT_EQ(hiding.kept_growth(thinking(0, "hidden")), std::nullopt);
  EXPECT_EQ(hiding.kept_growth(Event(Event::ReasoningTextDelta{"hidden"})), std::nullopt);
  EXPECT_EQ(enc.kept_growth(usage(1, 1, 0, 0)), std::nullopt);
  // An empty delta belongs to a text that is kept, so it has a forecast, and that forecast is
  // zero.
  EXPECT_EQ(enc.kept_growth(text("")), std::optional<std::uint64_t>(0));
}

}  // namespace

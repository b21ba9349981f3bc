/*
 * Feeds sequences of stream events to a ResponsesRetention and checks what remember_argument later
 * writes from it as JSON. The builders below make the events, fed() runs them through track(), and
 * member_of() picks one member of the result. In the default mode the retention keeps its own
 * text; in the encoder mode it only counts text while tracking, and lend_text must supply it
 * before the argument is written. The later tests hold both modes to the same output and check
 * heap use, the exact size of the argument and what is released once the byte budget is passed.
 */
#include "responses_retention/retention.h"

#include <malloc.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encode/reasoning_carrier.h"
#include "support/capture_json.h"
#include "support/child_peak.h"
#include "support/event_builders.h"
#include "support/responses_frames.h"

namespace {

using events::Event;
using events::MessagePhase;
using events::ProviderOutputItemKind;
using events::ProviderOutputItemStatus;
using responses_retention::ResponsesRetention;
using responses_retention::remember_argument;
using namespace testing_support;

constexpr auto kInProgress = ProviderOutputItemStatus::in_progress;
constexpr auto kCompleted = ProviderOutputItemStatus::completed;

// An empty id makes an unidentified item; a message started that way is not remembered.
Event item_started(std::uint32_t index, ProviderOutputItemKind kind, std::optional<std::string> id,
                   std::optional<ProviderOutputItemStatus> status = std::nullopt,
                   std::optional<MessagePhase> phase = std::nullopt) {
  return Event::ProviderOutputItemStarted{index, kind, std::move(id), status, phase};
}
// The completion carries no item id, so it can only be matched to its item by output index, and
// the id given at the start has to survive it.
Event item_completed(std::uint32_t index, ProviderOutputItemKind kind,
                     std::optional<ProviderOutputItemStatus> status = std::nullopt,
                     std::optional<MessagePhase> phase = std::nullopt) {
  return Event::ProviderOutputItemCompleted{index, kind, std::nullopt, status, phase};
}
// The id "msg" is fixed and differs from the "m0" most messages here start with, so the expected
// texts also show that deltas find their message by index.
Event message_text(std::uint32_t index, std::string text) {
  return Event::ProviderTextDelta{index, "msg", std::move(text)};
}
Event encrypted(std::uint32_t index, std::string id, std::string content) {
  return Event::EncryptedReasoning{index, std::move(id), std::move(content)};
}
// The item is passed as JSON text, which may be malformed. Each hosted item has the id "ws_1", so
// entries at different indexes are told apart by index alone.
Event hosted(std::uint32_t index, std::string item, bool done = false) {
  if (done) return Event::HostedToolItemCompleted{index, "ws_1", "web_search_call", std::move(item)};
  return Event::HostedToolItemStarted{index, "ws_1", "web_search_call", std::move(item)};
}

// Bytes allocated, mapped chunks included: a large string is mapped, not
// carved from the arena.
std::size_t heap_in_use() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Uses the default mode, in which the retention keeps text itself. The tests of lent text take its
// result as their reference.
ResponsesRetention fed(const std::vector<Event>& events) {
  ResponsesRetention retention;
  for (const auto& e : events) retention.track(e);
  return retention;
}

// One member of the "remember" argument, as compact JSON.
std::string member_of(const ResponsesRetention& retention, const char* key) {
  // Parsing the whole argument first means that each sequence case also proves it to be valid
  // JSON, whichever member is compared.
  auto argument = json(remember_argument("req_1", retention, std::nullopt));
  return compact(argument.as_object().at(key));
}

// Members with nothing to say are written as empty or null instead of being left out, and
// comparing raw text rather than parsed values pins their order.
TEST(ResponsesRetention, EmptyArgumentHasEveryKeyInOrder) {
  EXPECT_EQ(remember_argument("req_1", ResponsesRetention{}, std::nullopt),
            R"({"request_id":"req_1","text":"","message_outputs":[],"refusal":false,)"
            R"("reasoning_content_carrier":null,"hosted_items":[],"encrypted_reasoning":[],"tool_calls":[]})");
}

TEST(ResponsesRetention, FullArgumentKeepsKeyOrderInsideEachEntry) {
  events::CompletedToolCall call;
  call.id = "call_1";
  call.name = "lookup";
  call.arguments = R"({"q":"x"})";
  call.tool_namespace = "crm";
  call.item_id = "fc_1";
  call.caller = json(R"({"type":"direct"})");
  call.custom = true;
  // Gateway text and provider message text travel in separate events and end in separate members,
  // so "Hi there" is fed through both. The message, the custom call and the reasoning item are
  // left open on purpose: the final completed() is what gives all three the status "completed".
  auto retention = fed({text("Hi "), text("there"),
                        item_started(0, ProviderOutputItemKind::message, "msg_0", kInProgress,
                                     MessagePhase::commentary),
                        message_text(0, "Hi there"), item_started(1, ProviderOutputItemKind::custom_tool_call, "fc_1"),
                        Event::ToolCallCompleted{1, call}, hosted(2, R"({"type":"web_search_call"})"),
                        item_started(3, ProviderOutputItemKind::reasoning, "rs_3"), encrypted(3, "rs_3", "gAAA"),
                        completed()});
  EXPECT_EQ(remember_argument("req_9", retention, std::string("carrier")),
            R"({"request_id":"req_9","text":"Hi there",)"
            R"("message_outputs":[{"output_index":0,"item_id":"msg_0","text":"Hi there","status":"completed",)"
            R"("phase":"commentary"}],"refusal":false,"reasoning_content_carrier":"carrier",)"
            R"("hosted_items":[{"output_index":2,"item":{"type":"web_search_call"}}],)"
            R"("encrypted_reasoning":[{"output_index":3,"item_id":"rs_3","encrypted_content":"gAAA",)"
            R"("status":"completed"}],"tool_calls":[{"output_index":1,"item_id":"fc_1","call_id":"call_1",)"
            R"("name":"lookup","namespace":"crm","caller":{"type":"direct"},"arguments":"{\"q\":\"x\"}",)"
            R"("status":"completed","custom":true}]})");
}

struct SequenceCase {
  const char* name;
  std::vector<Event> events;
  // The top-level member of the argument to compare; the rest of the argument is not checked by
  // the case.
  const char* key;
  const char* expected;
};

class RetentionSequence : public ::testing::TestWithParam<SequenceCase> {};

// Each case starts from a fresh retention, so no state passes from one sequence to the next.
TEST_P(RetentionSequence, GivesMember) {
  const auto& c = GetParam();
  EXPECT_EQ(member_of(fed(c.events), c.key), c.expected) << c.name;
}

// A message at index 0 that is still in progress; whatever status a case expects of it must come
// from the events that follow.
const auto kMessage = item_started(0, ProviderOutputItemKind::message, "m0", kInProgress);

// Tool calls take their status from the item at the same output index. In "tool item statuses"
// item 1 was completed before incomplete() and stays so, while item 2 becomes "incomplete". With
// no item at index 7 the call is kept, but its output index and status are null, even after
// completed(). Hosted entries come out by index, not arrival: 0 before 1. A later event at an
// index replaces the earlier item, and text that does not parse is written as null.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetentionSequence,
    ::testing::Values(
        // The terminal finishes open messages; a paused turn is no end.
        SequenceCase{"completed", {kMessage, completed()}, "message_outputs",
                     R"([{"output_index":0,"item_id":"m0","text":"","status":"completed","phase":null}])"},
        SequenceCase{"stop", {kMessage, stop_sequence("END")}, "message_outputs",
                     R"([{"output_index":0,"item_id":"m0","text":"","status":"completed","phase":null}])"},
        SequenceCase{"incomplete", {kMessage, incomplete()}, "message_outputs",
                     R"([{"output_index":0,"item_id":"m0","text":"","status":"incomplete","phase":null}])"},
        SequenceCase{"failed", {kMessage, provider_failed()}, "message_outputs",
                     R"([{"output_index":0,"item_id":"m0","text":"","status":"incomplete","phase":null}])"},
        SequenceCase{"paused", {kMessage, paused()}, "message_outputs",
                     R"([{"output_index":0,"item_id":"m0","text":"","status":"in_progress","phase":null}])"},
        // A completed message keeps its own status against a later terminal
        // and takes the completion's phase.
        SequenceCase{"message completion",
                     {kMessage, message_text(0, "a"), message_text(0, "b"),
                      item_completed(0, ProviderOutputItemKind::message, kCompleted, MessagePhase::final_answer),
                      incomplete()},
                     "message_outputs",
                     R"([{"output_index":0,"item_id":"m0","text":"ab","status":"completed","phase":"final_answer"}])"},
        // Provider text without an identified message leaves no trace; a
        // restart replaces the message.
        SequenceCase{"untracked text",
                     {message_text(4, "lost"), item_started(5, ProviderOutputItemKind::message, std::nullopt),
                      message_text(5, "lost")},
                     "message_outputs", "[]"},
        SequenceCase{"restarted message",
                     {kMessage, message_text(0, "old"), item_started(0, ProviderOutputItemKind::message, "m1")},
                     "message_outputs",
                     R"([{"output_index":0,"item_id":"m1","text":"","status":null,"phase":null}])"},
        // A function item completed by the provider keeps "completed"; one
        // never completed takes the final status, and so does its call.
        SequenceCase{"tool item statuses",
                     {item_started(1, ProviderOutputItemKind::function_call, "fc_1", kInProgress),
                      item_completed(1, ProviderOutputItemKind::function_call, kCompleted),
                      tool_done(1, "c1", "f", "{}"),
                      item_started(2, ProviderOutputItemKind::function_call, "fc_2", kInProgress),
                      tool_done(2, "c2", "f", "{}"), incomplete()},
                     "tool_calls",
                     R"([{"output_index":1,"item_id":null,"call_id":"c1","name":"f","namespace":null,"caller":null,)"
                     R"("arguments":"{}","status":"completed","custom":false},)"
                     R"({"output_index":2,"item_id":null,"call_id":"c2","name":"f","namespace":null,"caller":null,)"
                     R"("arguments":"{}","status":"incomplete","custom":false}])"},
        // A custom item the provider completed is remembered as completed,
        // like a function call; one never completed takes the final status.
        SequenceCase{"custom item completion",
                     {item_started(3, ProviderOutputItemKind::custom_tool_call, "ct_3", kInProgress),
                      item_completed(3, ProviderOutputItemKind::custom_tool_call, kCompleted),
                      tool_done(3, "c3", "g", "raw", true),
                      item_started(4, ProviderOutputItemKind::custom_tool_call, "ct_4", kInProgress),
                      tool_done(4, "c4", "g", "raw", true), incomplete()},
                     "tool_calls",
                     R"([{"output_index":3,"item_id":null,"call_id":"c3","name":"g","namespace":null,"caller":null,)"
                     R"("arguments":"raw","status":"completed","custom":true},)"
                     R"({"output_index":4,"item_id":null,"call_id":"c4","name":"g","namespace":null,"caller":null,)"
                     R"("arguments":"raw","status":"incomplete","custom":true}])"},
        SequenceCase{"call on an unannounced index",
                     {tool_done(7, "c7", "f", "{}"), completed()},
                     "tool_calls",
                     R"([{"output_index":null,"item_id":null,"call_id":"c7","name":"f","namespace":null,)"
                     R"("caller":null,"arguments":"{}","status":null,"custom":false}])"},
        // Reasoning without encrypted content is left out; encrypted content
        // on an unannounced index creates an entry with no status.
        SequenceCase{"reasoning",
                     {item_started(0, ProviderOutputItemKind::reasoning, "rs_0", kInProgress),
                      item_completed(0, ProviderOutputItemKind::reasoning, kCompleted), encrypted(2, "rs_2", "e2"),
                      item_started(4, ProviderOutputItemKind::reasoning, "rs_4"), encrypted(4, "rs_4b", "e4"),
                      item_completed(4, ProviderOutputItemKind::reasoning, kCompleted)},
                     "encrypted_reasoning",
                     R"([{"output_index":2,"item_id":"rs_2","encrypted_content":"e2","status":null},)"
                     R"({"output_index":4,"item_id":"rs_4b","encrypted_content":"e4","status":"completed"}])"},
        SequenceCase{"hosted items",
                     {hosted(1, R"({"a":1})"), hosted(1, R"({"a":2})", true), hosted(0, "{broken")},
                     "hosted_items", R"([{"output_index":0,"item":null},{"output_index":1,"item":{"a":2}}])"},
        SequenceCase{"refusal", {text("ok"), Event::ProviderRefusalDelta{0, "m", "n"}, text("more")}, "refusal",
                     "true"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, and the names
      // must be unique. "message completion" becomes "message_completion", so two cases must not
      // differ in punctuation alone.
      std::string n = info.param.name;
      for (char& ch : n) {
        // The cast is needed because isalnum is undefined for a negative char.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST(ResponsesRetention, KeepsTheTextOfManyDeltasOnce) {
  // A million one-character deltas hold a megabyte of text, no more.
  const std::size_t before = heap_in_use();
  ResponsesRetention retention;
  // One event is built once and reused, so the loop's own allocations do not blur the measure.
  const Event delta = text("x");
  for (int i = 0; i < 1'000'000; ++i) retention.track(delta);
  const std::size_t after = heap_in_use();
  EXPECT_EQ(retention.text().size(), 1'000'000u);
  // 4 MiB is about four bytes per delta: enough for one growing string with spare capacity, too
  // little for a separate record of each delta. Taking the smaller of the two readings keeps the
  // unsigned subtraction from wrapping if the heap shrank; the difference is then 0.
  EXPECT_LT(after - std::min(before, after), std::size_t{4} << 20);
}

// The argument is written once, into room of exactly its size, straight
// from what the retention keeps: no tree of it holds the text once more.
TEST(ResponsesRetention, TheArgumentHoldsItsTextOnce) {
  // Large enough that a second copy of the text stands out clearly against the noise of a
  // process's resident memory.
  const std::size_t text_bytes = std::size_t{32} << 20;
  ResponsesRetention retention;
  retention.track(text(std::string(text_bytes, 'a')));
  const std::string argument = remember_argument("req_1", retention, std::nullopt);
  // Spare capacity would mean that the string had grown while it was written, and growing holds
  // the old and the new buffer at once.
  EXPECT_EQ(argument.capacity(), argument.size());
  // The size computed ahead must match the written text to the byte, escapes and punctuation
  // included, or the reserved room would be wrong.
  EXPECT_EQ(remember_argument_size("req_1", retention, std::nullopt), argument.size());
  // Instrumented builds skip the peak measurement; the checks of exact size above still run in
  // them.
  if (testing_support::kInstrumented) return;
  // The run with an empty body gives the baseline, so that only what writing adds is compared.
  const long idle = testing_support::child_peak([] {}).resident_kb;
  const long writing =
      testing_support::child_peak([&] { (void)remember_argument("req_1", retention, std::nullopt).size(); }).resident_kb;
  // The limit is 40 MiB for 32 MiB of text: one copy fits, two copies (64 MiB) do not. Signed
  // arithmetic keeps a difference below zero from turning into a huge number.
  EXPECT_LT((writing - idle) * 1024, static_cast<long>(text_bytes + text_bytes / 4));
}

// Bytes that are counted but not kept (a thinking delta), so the edge costs
// one copy of the budget rather than three.
Event counted_only(std::uint64_t bytes) { return thinking(0, std::string(bytes, 't')); }

// A stream's retention and carrier borrow the text its encoder keeps: over
// megabytes of deltas they hold none of it, and what they are read as at the
// end is what keeping copies of their own gives.
TEST(ResponsesRetention, AStreamsTextIsHeldOnceByItsEncoder) {
  // Both kinds of text get the same 4 MiB, in pieces whose letter changes each time, so a lost or
  // misplaced piece would show in the comparisons at the end.
  std::vector<Event> events{reasoning_content("why"), item_started(1, ProviderOutputItemKind::message, "pm")};
  for (int i = 0; i < 1024; ++i) {
    const std::string piece(4096, static_cast<char>('a' + i % 26));
    events.push_back(text(piece));
    events.push_back(Event::ProviderTextDelta{1, "pm", piece});
  }
  const std::size_t text_bytes = 1024 * 4096;

  // In this mode track() must not store the text, so nothing may be read from the retention until
  // lend_text has been called.
  ResponsesRetention lent(ResponsesRetention::TextKeeper::encoder);
  encode::ReasoningCarrierState carrier(encode::CallProtocol::responses,
                                       encode::ReasoningCarrierState::AssistantText::lent);
  const std::size_t before = heap_in_use();
  for (const Event& e : events) {
    lent.track(e);
    ASSERT_TRUE(carrier.observe(e));
  }
  const std::size_t after = heap_in_use();
  // 8 MiB of deltas went through both objects; 64 KiB leaves room for their small tables only.
  EXPECT_LT(after - std::min(before, after), std::size_t{64} << 10);
  // Lent text still counts towards the budget. Both modes must count alike, or the same stream
  // would overflow in one and not in the other.
  EXPECT_EQ(lent.retained_bytes(), fed(events).retained_bytes());

  // The encoder runs after the heap has been measured, because it does keep the text and would
  // swamp the reading.
  auto encoder = responses_encoder();
  ASSERT_TRUE(encoder.start());
  for (const Event& e : events) ASSERT_TRUE(encoder.feed(e));
  ASSERT_EQ(encoder.gateway_text().size(), text_bytes);
  ASSERT_EQ(encoder.provider_message_text(1).size(), text_bytes);
  // Message text is asked for by output index through the callback. The encoder has to stay alive
  // and unchanged until the argument is written, since the retention borrows its text.
  lent.lend_text(encoder.gateway_text(), [&](std::uint32_t i) { return encoder.provider_message_text(i); });
  EXPECT_EQ(remember_argument("req_1", lent, "c1"), remember_argument("req_1", fed(events), "c1"));
  auto borrowed = carrier.candidate(encoder.gateway_text());
  auto gathered = encode::reasoning_carrier_candidate(events, encode::CallProtocol::responses);
  // A missing candidate would make the dereferences below invalid, so success and presence are
  // asserted first.
  ASSERT_TRUE(borrowed && gathered && borrowed->has_value());
  EXPECT_EQ(**borrowed, **gathered);
  // The candidate holds the gateway text alone: 4 MiB, not the 8 MiB it would be with the
  // provider's message text added.
  EXPECT_EQ((*borrowed)->assistant_content->size(), text_bytes);
}

// Lent provider text is remembered as kept text would be: only from the
// item's start, and only for items the retention tracks.
TEST(ResponsesRetention, LentProviderTextIsRememberedAsKeptText) {
  using Delta = Event::ProviderTextDelta;
  // The second case sends "early " before its item starts, so only "late" may be remembered. The
  // third has text at index 4, which no item announces, and gateway text that must not leak into
  // the message. The last interleaves two messages, expecting "two!" and "zero".
  const std::vector<std::vector<Event>> cases{
      {kMessage, Delta{0, "m0", "a"}, Delta{0, "m0", "b"},
       Event::ProviderOutputItemCompleted{0, ProviderOutputItemKind::message, "m0", kCompleted, std::nullopt}},
      {Delta{0, "m0", "early "}, kMessage, Delta{0, "m0", "late"}},
      {Delta{4, "m4", "untracked"}, text("gateway"), kMessage, Delta{0, "m0", "x"}},
      {item_started(2, ProviderOutputItemKind::message, "m2"), kMessage, Delta{2, "m2", "two"}, Delta{0, "m0", "zero"},
       Delta{2, "m2", "!"}},
  };
  for (const auto& events : cases) {
    SCOPED_TRACE(events.size());
    auto encoder = responses_encoder();
    ASSERT_TRUE(encoder.start());
    ResponsesRetention lent(ResponsesRetention::TextKeeper::encoder);
    for (const Event& e : events) {
      lent.track(e);
      auto fed_ok = encoder.feed(e);
      ASSERT_TRUE(fed_ok) << fed_ok.error().message;
    }
    // Lending waits for the last feed, so that the encoder's text is complete when it is handed
    // over.
    lent.lend_text(encoder.gateway_text(), [&](std::uint32_t i) { return encoder.provider_message_text(i); });
    EXPECT_EQ(remember_argument("req_1", lent, std::nullopt), remember_argument("req_1", fed(events), std::nullopt));
  }
}

// An overflowed retention lends nothing: it is not remembered, and it holds
// no view of the encoder's text either.
TEST(ResponsesRetention, AnOverflowedRetentionTakesNoLentText) {
  ResponsesRetention lent(ResponsesRetention::TextKeeper::encoder);
  lent.track(text("a"));
  // With the one byte of "a" already counted, a delta as large as the whole budget passes it by
  // one.
  lent.track(counted_only(responses_retention::kRetentionBudget));
  ASSERT_TRUE(lent.overflowed());
  // Had the overflow been ignored, text() would now return "a".
  lent.lend_text("a", [](std::uint32_t) { return std::string_view("b"); });
  EXPECT_EQ(lent.text(), "");
}

TEST(ResponsesRetention, BudgetIsInclusiveAndOverflowReleasesEverything) {
  ResponsesRetention retention;
  retention.track(item_started(0, ProviderOutputItemKind::function_call, "fc", kInProgress));
  retention.track(refusal("x"));
  retention.track(text("a"));
  // The filler is worked out from the current count, so the test does not depend on what the item
  // start and the refusal cost. It leaves exactly one byte, which "b" then uses up.
  retention.track(counted_only(responses_retention::kRetentionBudget - retention.retained_bytes() - 1));
  retention.track(text("b"));
  EXPECT_EQ(retention.retained_bytes(), responses_retention::kRetentionBudget);
  EXPECT_FALSE(retention.overflowed());
  EXPECT_EQ(retention.text(), "ab");

  // The first byte over the budget drops the text gathered so far, not just the delta that did not
  // fit.
  retention.track(text("c"));
  EXPECT_TRUE(retention.overflowed());
  EXPECT_EQ(retention.text(), "");
  // The small tables and the refusal stay; nothing more is counted.
  EXPECT_TRUE(retention.refused());
  EXPECT_EQ(retention.tool_item_statuses().size(), 1u);
  retention.track(text("d"));
  // The count stops at budget + 1, from "c": the later "d" is neither counted nor stored.
  EXPECT_EQ(retention.retained_bytes(), responses_retention::kRetentionBudget + 1);
  EXPECT_EQ(retention.text(), "");
}

TEST(ResponsesRetention, OneOversizedRecordOverflowsAnEmptyRetention) {
  // The payload is 1,048,576 characters, or 1,048,578 bytes as JSON with its quotes. A single
  // event must be able to overflow, so the budget has to be checked on the first one too, not only
  // against bytes gathered earlier.
  boost::json::value records = boost::json::string(std::string(1'048'576, 'x'));
  ResponsesRetention retention;
  retention.track(Event::ProviderResponsesLogprobs{0, 0, "msg", "item_done", records});
  EXPECT_TRUE(retention.overflowed());
}

}  // namespace

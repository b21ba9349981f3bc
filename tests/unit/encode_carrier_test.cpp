/*
 * Checks how reasoning content, answer text and completed tool calls are gathered into one bundle
 * that can later be sealed, and when that is refused. Most tests hand a whole event list to
 * reasoning_carrier_candidate through candidate_of; the content bound is tested on
 * ReasoningCarrierState, which is fed one event at a time through observe and then asked for its
 * candidate. There are three outcomes: a bundle, no bundle because there is nothing to seal, or an
 * error for a list that breaks the rules.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encode/reasoning_carrier.h"
#include "support/event_builders.h"

namespace {

using encode::ReasoningCarrierCandidate;
using encode::ReasoningCarrierState;
using events::Event;
using namespace testing_support;

// The refusal message, or "" with the candidate in `out`.
std::string candidate_of(const std::vector<Event>& events, std::optional<ReasoningCarrierCandidate>* out = nullptr,
                         encode::CallProtocol protocol = encode::CallProtocol::chat) {
  // The result is two layers deep: the outer one says whether the list was accepted, the inner
  // optional whether it holds anything to seal.
  auto c = encode::reasoning_carrier_candidate(events, protocol);
  if (!c) {
    // Status and code are checked here for every refusal, which lets the tests compare the message
    // alone.
    EXPECT_EQ(c.error().status_code, 502);
    EXPECT_EQ(c.error().code, "invalid_provider_stream");
    return c.error().message;
  }
  // Success overwrites the caller's candidate even with an empty one, so a variable reused across
  // calls shows the latest accepted list. A refusal leaves it untouched.
  if (out != nullptr) *out = *c;
  return "";
}

TEST(ReasoningCarrier, NoCandidateWithoutReasoningContent) {
  std::optional<ReasoningCarrierCandidate> c;
  // The call "c" never completes, yet this is no error: unfinished calls matter only once there is
  // reasoning to bundle.
  EXPECT_EQ(candidate_of({text("a"), tool_start(0, "c", "f"), completed()}, &c), "");
  EXPECT_FALSE(c);
  // Empty reasoning pieces count as no reasoning, however many arrive.
  EXPECT_EQ(candidate_of({reasoning_content(""), reasoning_content(""), tool_start(0, "c", "f")}, &c), "");
  EXPECT_FALSE(c);
}

// A refused answer is not continued from: whatever reasoning it holds, it
// forms no bundle to seal.
TEST(ReasoningCarrier, NoCandidateForARefusedAnswer) {
  // The refusal may come before or after the reasoning, be empty, or be the provider's own kind.
  // In the last case it also wins over the unfinished call, which would otherwise be an error.
  const std::vector<std::vector<Event>> cases = {
      {reasoning_content("r"), refusal("no"), completed()},
      {refusal(""), reasoning_content("r"), completed()},
      {reasoning_content("r"), text("a"), Event::ProviderRefusalDelta{0, "pm", "no"}, completed()},
      {reasoning_content("r"), tool_start(0, "c", "f"), refusal(""), completed()},
  };
  for (const auto& events : cases) {
    std::optional<ReasoningCarrierCandidate> c;
    EXPECT_EQ(candidate_of(events, &c), "");
    EXPECT_FALSE(c);
  }
}

TEST(ReasoningCarrier, CandidateFollowsStartOrderWithCompletedArguments) {
  std::optional<ReasoningCarrierCandidate> c;
  // Call 5 starts before call 1 but completes after it. The fragment "ignored" does not match the
  // completed "{}", and the list is still accepted because only the completed arguments are used
  // here.
  ASSERT_EQ(candidate_of({text("a"), provider_text("p"), reasoning_content("r1"), tool_start(5, "c5", "f"),
                          tool_start(1, "c1", "g"), tool_args(5, "ignored"), tool_done(1, "c1", "g", "{\"x\":1}"),
                          text("b"), reasoning_content("r2"), tool_done(5, "c5", "f", "{}")},
                         &c),
            "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->route_sha256, "route-a");
  // Both kinds of text are joined across whatever came between: "r1" and "r2" around the tool
  // events, "a" and "b" around the reasoning. The provider text "p" is absent.
  EXPECT_EQ(c->content, "r1r2");
  EXPECT_EQ(c->assistant_content, "ab");
  ASSERT_EQ(c->tool_calls.size(), 2u);
  // Start order decides, not the index (1 is below 5) and not the completion order.
  EXPECT_EQ(c->tool_calls[0], (encode::ReasoningCarrierToolCall{"c5", "f", "{}"}));
  EXPECT_EQ(c->tool_calls[1], (encode::ReasoningCarrierToolCall{"c1", "g", "{\"x\":1}"}));

  // Provider text never counts; only empty assistant text leaves it absent.
  ASSERT_EQ(candidate_of({provider_text("p"), text(""), reasoning_content("r")}, &c), "");
  EXPECT_FALSE(c->assistant_content);
}

TEST(ReasoningCarrier, Refusals) {
  struct Case {
    std::vector<Event> events;
    const char* message;
  };
  // A route change is refused even when the first piece was empty. Reusing either the index or the
  // ID counts as a second start. A completion needs an earlier start with the same ID and name,
  // and may come once. These tool checks run without any reasoning; the last case needs it,
  // because call "d" is still open when the bundle is formed.
  const std::vector<Case> cases = {
      {{reasoning_content("", "a"), reasoning_content("x", "b")}, "Chat reasoning content changed provider route."},
      {{tool_start(0, "c", "f"), tool_start(0, "d", "f")}, "A Chat tool-call ID was started twice."},
      {{tool_start(0, "c", "f"), tool_start(1, "c", "f")}, "A Chat tool-call ID was started twice."},
      {{tool_done(0, "c", "f", "{}")}, "Chat tool completion changed or duplicated its identity."},
      {{tool_start(0, "c", "f"), tool_done(0, "x", "f", "{}")}, "Chat tool completion changed or duplicated its identity."},
      {{tool_start(0, "c", "f"), tool_done(0, "c", "g", "{}")}, "Chat tool completion changed or duplicated its identity."},
      {{tool_start(0, "c", "f"), tool_done(0, "c", "f", "{}"), tool_done(0, "c", "f", "{}")},
       "Chat tool completion changed or duplicated its identity."},
      {{reasoning_content("r"), tool_start(0, "c", "f"), tool_start(1, "d", "f"), tool_done(0, "c", "f", "{}")},
       "Chat reasoning content requires complete unique tool calls."},
  };
  for (const Case& c : cases) EXPECT_EQ(candidate_of(c.events), c.message);
}

// A tool call started twice is refused in the words of the carrier's route.
TEST(ReasoningCarrier, RepeatedCallsAreWordedForTheRoute) {
  using encode::CallProtocol;
  struct Case {
    CallProtocol protocol;
    const char* repeated_index;
    const char* repeated_id;
  };
  // Chat has one sentence for both kinds of repeat, while the other two protocols say whether the
  // index or the ID was reused.
  const std::vector<Case> cases = {
      {CallProtocol::chat, "A Chat tool-call ID was started twice.", "A Chat tool-call ID was started twice."},
      {CallProtocol::messages, "A Messages tool-call index was started twice.",
       "A Messages tool-call ID was started twice."},
      {CallProtocol::responses, "A Responses tool-call index was started twice.",
       "A Responses tool-call ID was started twice."},
  };
  for (const Case& c : cases) {
    // Index 0 comes back with a new ID.
    EXPECT_EQ(candidate_of({tool_start(0, "c", "f"), tool_start(0, "d", "f")}, nullptr, c.protocol), c.repeated_index);
    // The ID "c" comes back at a new index.
    EXPECT_EQ(candidate_of({tool_start(0, "c", "f"), tool_start(1, "c", "f")}, nullptr, c.protocol), c.repeated_id);
  }
}

TEST(ReasoningCarrier, ContentBoundIsInclusiveAndRefusalChangesNothing) {
  ReasoningCarrierState state(encode::CallProtocol::chat);
  // Two halves reach the limit exactly, which shows that the bound applies to the running total
  // and not to a single piece.
  const std::string half(ReasoningCarrierState::kContentLimit / 2, 'x');
  ASSERT_TRUE(state.observe(reasoning_content(half)));
  ASSERT_TRUE(state.observe(reasoning_content(half)));
  // One byte more than the limit is refused.
  auto over = state.observe(reasoning_content("y"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Chat reasoning content exceeded the gateway carrier bound.");
  auto c = state.candidate();
  ASSERT_TRUE(c && c->has_value());
  // The refused "y" left no trace: the size is still the limit and the last byte is an "x" from
  // the accepted halves.
  EXPECT_EQ((*c)->content.size(), ReasoningCarrierState::kContentLimit);
  EXPECT_EQ((*c)->content.back(), 'x');
  // The candidate may be asked again and does not change.
  EXPECT_EQ(*state.candidate(), *c);
}

}  // namespace

namespace {

// Text before any reasoning is kept up to its bound, whole; past it nothing
// is kept, and reasoning that follows is refused rather than sealed with
// part of the answer. Text after reasoning is kept whatever its length.
TEST(ReasoningCarrier, TextBeforeReasoningIsBounded) {
  const std::string bound(ReasoningCarrierState::kEarlyTextLimit, 'a');
  std::optional<ReasoningCarrierCandidate> c;
  // Text of exactly the bound still fits. The "b" after the reasoning is added although the total
  // is then one byte above the bound.
  EXPECT_EQ(candidate_of({text(bound), reasoning_content("r"), text("b")}, &c), "");
  ASSERT_TRUE(c && c->assistant_content);
  EXPECT_EQ(*c->assistant_content, bound + "b");

  // With the reasoning first, twice the bound is kept in full.
  EXPECT_EQ(candidate_of({reasoning_content("r"), text(bound), text(bound)}, &c), "");
  ASSERT_TRUE(c && c->assistant_content);
  EXPECT_EQ(c->assistant_content->size(), 2 * bound.size());

  // Going past the bound is no error by itself; an answer without reasoning simply has no bundle.
  EXPECT_EQ(candidate_of({text(bound), text("b"), completed()}, &c), "");
  EXPECT_FALSE(c);
  // The same text followed by reasoning is an error, since the bundle would need answer text that
  // was not kept.
  EXPECT_EQ(candidate_of({text(bound), text("b"), reasoning_content("r")}),
            "Chat reasoning content arrived after more answer text than the gateway carrier keeps.");
}

}  // namespace

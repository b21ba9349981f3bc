/*
 * Checks how streamed text is held back, released or cut at a stop sequence, and how reasoning
 * deltas are joined for display. The guard tests push text or route whole events through one
 * guard, whose held text and match carry over from call to call, so the order of the calls
 * matters. Results are mostly compared as compact JSON, with the event kind checked where that
 * JSON is not enough. The last test feeds one joiner a series of deltas, each expectation
 * depending on those before it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "events/simplified.h"
#include "jsonio/compact_json.h"
#include "reasoning_display/joiner.h"
#include "stop_sequences/guard.h"

namespace {

using events::Event;
using stop_sequences::StopSequenceGuard;
using stop_sequences::TextTarget;

// Events as compact simplified JSON, joined by blanks.
std::string show(const std::vector<Event>& list) {
  // An empty list gives an empty string, which is how the tests write "nothing released".
  std::string s;
  for (const Event& e : list) {
    if (!s.empty()) s += " ";
    s += jsonio::compact_json(boost::json::value(events::simplified_event(e)));
  }
  return s;
}

std::string text(std::string_view t) { return show({Event::TextDelta{std::string(t)}}); }

// Dereferences the result of `make` unchecked, so the list must hold at least one non-empty
// sequence.
StopSequenceGuard guard(std::vector<std::string> sequences) { return *StopSequenceGuard::make(std::move(sequences)); }

// Empty strings don't count as sequences: a list of nothing else is refused, but one beside a
// usable sequence does no harm.
TEST(StopSequenceGuard, NeedsANonEmptySequence) {
  EXPECT_FALSE(StopSequenceGuard::make({}).has_value());
  EXPECT_FALSE(StopSequenceGuard::make({"", ""}).has_value());
  EXPECT_TRUE(StopSequenceGuard::make({"", "x"}).has_value());
}

TEST(StopSequenceGuard, PushesReleaseHoldAndMatch) {
  // `released` needs one entry per push, since both lists share an index. `matched` and `held`
  // describe the guard after the last push.
  struct Case {
    std::vector<std::string> sequences;
    std::vector<std::string> pushes;
    std::vector<std::string> released;  // per push, as shown
    std::optional<std::string> matched;
    std::string held;
  };
  // In the first two rows `END` is complete but could still grow into `ENDING`, so only `the ` is
  // released and the match waits. `ING.` completes the longer sequence; `!` rules it out, which
  // settles on `END` and drops the `!`. In `xab` the match that starts earlier wins over the
  // shorter `b`, and in `abcd` the longer `bc` wins over `b` at the same start.
  const std::vector<Case> cases = {
      {{"END", "ENDING"}, {"the END", "ING."}, {text("the "), ""}, "ENDING", ""},
      {{"END", "ENDING"}, {"the END", "!"}, {text("the "), ""}, "END", ""},
      {{"ab", "b"}, {"xab"}, {text("x")}, "ab", ""},
      {{"b", "bc"}, {"abcd"}, {text("a")}, "bc", ""},
      {{"END"}, {"okay E"}, {text("okay ")}, std::nullopt, "E"},
      {{"END"}, {"EN", "D tail"}, {"", ""}, "END", ""},
      {{"END"}, {"EN", "x"}, {"", text("ENx")}, std::nullopt, ""},
      {{"stop"}, {"no match here"}, {text("no match here")}, std::nullopt, ""},
      // Held text is only the proper prefix of a sequence.
      {{"abc"}, {"ab", "ab"}, {"", text("ab")}, std::nullopt, "ab"},
      // Character counts never split: the held tail is whole characters.
      {{"\xC3\xA9t\xC3\xA9"}, {"caf\xC3\xA9"}, {text("caf")}, std::nullopt, "\xC3\xA9"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    StopSequenceGuard g = guard(cases[i].sequences);
    for (std::size_t p = 0; p < cases[i].pushes.size(); ++p) {
      EXPECT_EQ(show(g.push_text(TextTarget::plain(), cases[i].pushes[p])), cases[i].released[p]) << i << "/" << p;
    }
    EXPECT_EQ(g.matched(), cases[i].matched) << i;
    EXPECT_EQ(g.held(), cases[i].held) << i;
  }
}

TEST(StopSequenceGuard, FlushReleasesHeldText) {
  StopSequenceGuard g = guard({"END"});
  EXPECT_EQ(show(g.push_text(TextTarget::plain(), "okay E")), text("okay "));
  EXPECT_EQ(show(g.flush()), text("E"));
  // The first flush emptied the guard, so a second one must not release the same text again.
  EXPECT_EQ(show(g.flush()), "");
}

// Held text belongs to the target it was pushed for. It must come out under that target's index
// and item ID before anything of the new target, or it would be shown in the wrong item.
TEST(StopSequenceGuard, ANewTargetFlushesTheOldOneFirst) {
  StopSequenceGuard g = guard({"END"});
  EXPECT_EQ(show(g.push_text(TextTarget::item(0, "msg_a"), "hi E")),
            R"({"kind":"provider_text_delta","output_index":0,"item_id":"msg_a","text":"hi "})");
  EXPECT_EQ(show(g.push_text(TextTarget::item(1, "msg_b"), "next")),
            R"({"kind":"provider_text_delta","output_index":0,"item_id":"msg_a","text":"E"} )"
            R"({"kind":"provider_text_delta","output_index":1,"item_id":"msg_b","text":"next"})");
  EXPECT_EQ(show(g.push_text(TextTarget::plain(), "E")), "");
  // The same holds when leaving plain text: the held `E` comes out as a plain delta, ahead of the
  // item's own.
  EXPECT_EQ(show(g.push_text(TextTarget::item(1, "msg_c"), "x")), text("E") + " " +
            R"({"kind":"provider_text_delta","output_index":1,"item_id":"msg_c","text":"x"})");
}

TEST(StopSequenceGuard, RouteDrivesTheGuardAcrossAStream) {
  StopSequenceGuard g = guard({"END", "ENDING"});
  std::vector<Event> out;
  // One routed event may give none, one or several events, so the results are gathered in order.
  auto feed = [&](Event e) {
    for (Event& r : g.route(std::move(e))) out.push_back(std::move(r));
  };
  feed(Event::TextDelta{"the END"});
  // Tool arguments and usage pass through while the match on `END` is still waiting, and the
  // sequence itself never appears as text.
  feed(Event::ToolArgumentsDelta{0, "{}"});
  feed(Event::Usage{});
  feed(Event::Completed{});
  EXPECT_EQ(show(out), text("the ") + R"( {"kind":"tool_arguments_delta","index":0,"text":"{}"})" +
                           R"( {"kind":"usage","input_tokens":null,"output_tokens":null,"cached_input_tokens":null,"reasoning_tokens":null})" +
                           R"( {"kind":"completed"})");
  // The JSON above shows this event as `completed`, so only its kind proves that the terminal was
  // replaced.
  ASSERT_EQ(out.back().kind(), events::EventKind::stop_sequence_matched);
  EXPECT_EQ(out.back().get_if<Event::StopSequenceMatched>()->sequence, "END");

  // After a match text is dropped and the terminal is replaced; a failure passes.
  StopSequenceGuard h = guard({"x"});
  EXPECT_EQ(show(h.route(Event::TextDelta{"axb"})), text("a"));
  EXPECT_EQ(show(h.route(Event::TextDelta{"more"})), "");
  EXPECT_EQ(show(h.route(Event::ProviderTextDelta{0, "m", "more"})), "");
  EXPECT_EQ(h.route(Event::Incomplete{})[0].kind(), events::EventKind::stop_sequence_matched);
  EXPECT_EQ(h.route(Event::PausedTurn{})[0].kind(), events::EventKind::stop_sequence_matched);
  // A failure is not replaced even though a match was found, so the error still reaches the
  // receiver.
  EXPECT_EQ(h.route(Event::Failed{})[0].kind(), events::EventKind::failed);

  // Held text is flushed ahead of a terminal without a match.
  StopSequenceGuard f = guard({"END"});
  std::vector<Event> held = f.route(Event::TextDelta{"so E"});
  std::vector<Event> end = f.route(Event::Failed{});
  EXPECT_EQ(show(held), text("so "));
  // The terminal gives two events here: the held `E` first, then the failure itself. The other
  // order would put text after the end of the stream.
  ASSERT_EQ(end.size(), 2u);
  EXPECT_EQ(show({end[0]}), text("E"));
  EXPECT_EQ(end[1].kind(), events::EventKind::failed);
}

// `END` is still waiting for a possible `ENDING` when the stream completes. The terminal settles
// it: one event carrying the matched sequence takes the place of `Completed`, and no held text is
// released.
TEST(StopSequenceGuard, TerminalCommitsAWaitingMatch) {
  StopSequenceGuard g = guard({"END", "ENDING"});
  EXPECT_EQ(show(g.route(Event::TextDelta{"the END"})), text("the "));
  std::vector<Event> end = g.route(Event::Completed{});
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0], Event(Event::StopSequenceMatched{"END"}));
}

// A blank line goes before the first delta of each new block, except the very first. The joiner
// remembers the last block shown, so these lines work only in this order.
TEST(DisplayJoiner, SeparatesReasoningBlocks) {
  reasoning_display::DisplayJoiner j;
  using R = std::optional<std::string>;
  EXPECT_EQ(j.delta(Event::ReasoningSummaryDelta{0, 0, "rs", "first"}, false), R("first"));
  EXPECT_EQ(j.delta(Event::ReasoningSummaryDelta{0, 0, "rs", " more"}, false), R(" more"));
  // The second index moves from 0 to 1, which starts a new block although the item is the same.
  EXPECT_EQ(j.delta(Event::ReasoningSummaryDelta{0, 1, "rs", "second"}, false), R("\n\nsecond"));
  EXPECT_EQ(j.delta(Event::ThinkingDelta{0, "think"}, false), R("\n\nthink"));
  EXPECT_EQ(j.delta(Event::ThinkingDelta{0, ""}, false), R());
  EXPECT_EQ(j.delta(Event::TextDelta{"answer"}, false), R());
  // Neither the empty delta nor the answer text ended the thinking block at index 0, so `on`
  // continues it without a separator.
  EXPECT_EQ(j.delta(Event::ThinkingDelta{0, "on"}, false), R("on"));
  EXPECT_EQ(j.delta(Event::ThinkingDelta{2, "other"}, false), R("\n\nother"));
  // With the flag true this kind gives nothing, while the `ReasoningTextDelta` on the next line is
  // shown under the same flag.
  EXPECT_EQ(j.delta(Event::ReasoningContentDelta{"r", "hidden"}, true), R());
  EXPECT_EQ(j.delta(Event::ReasoningTextDelta{"plain"}, true), R("\n\nplain"));
  EXPECT_EQ(j.delta(Event::ReasoningTextDelta{" text"}, true), R(" text"));
  EXPECT_EQ(j.delta(Event::ReasoningContentDelta{"r", "shown"}, false), R("\n\nshown"));
  // A different first field does not start a new block for this kind, unlike the index of a
  // `ThinkingDelta`.
  EXPECT_EQ(j.delta(Event::ReasoningContentDelta{"other", "same kind"}, false), R("same kind"));
}

}  // namespace

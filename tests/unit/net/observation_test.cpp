// The shared observation of one attempt: usage merging, tool names, the
// bounded text copies, terminals, restarts, and the relay's and capture's
// views of the same record.

#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>

#include "events/event.h"
#include "settlement/observation/observation.h"

namespace {

using events::Event;
using settlement::observation::Observation;

// An empty optional means the count was not reported, which the merge treats differently from a
// number.
events::Usage tokens(std::optional<std::uint64_t> in, std::optional<std::uint64_t> out,
                     std::optional<std::uint64_t> cached = {}) {
  events::Usage u;
  u.input_tokens = in;
  u.output_tokens = out;
  u.cached_input_tokens = cached;
  return u;
}

Event usage(std::optional<std::uint64_t> in, std::optional<std::uint64_t> out, std::optional<std::uint64_t> cached = {}) {
  return Event(Event::Usage{tokens(in, out, cached)});
}

// The event shares ownership of an immutable parsed value. Malformed JSON throws here, before
// anything is recorded.
Event thought(const char* json) {
  return Event(Event::GeminiThoughtPart{std::make_shared<const boost::json::value>(boost::json::parse(json))});
}

Event completed_tool(const char* name) {
  Event::ToolCallCompleted e;
  e.call.name = name;
  return Event(e);
}

TEST(Observation, RecordsUsageToolsTextAndTerminal) {
  Observation o;
  o.record(usage(std::nullopt, std::nullopt, 7));  // neither count: ignored
  EXPECT_FALSE(o.snapshot().usage);
  o.record(usage(10, 8));
  // Merging goes field by field: the lower 4 and 3 do not displace 10 and 8, while the cached
  // count, unset until now, becomes 2.
  o.record(usage(4, 3, 2));
  o.record(completed_tool("calc"));
  // A repeated tool name is listed once, in order of first appearance.
  o.record(completed_tool("calc"));
  o.record(Event(Event::HostedToolItemCompleted{0, "i", "web_search_call", "{}"}));
  // A hosted item of type "message" is no tool call, so its type stays out of the names, unlike
  // web_search_call above.
  o.record(Event(Event::HostedToolItemCompleted{0, "i", "message", "{}"}));
  o.record(Event(Event::TextDelta{"ab"}));
  // Refusal text joins the ordinary text: "ab", "c" and the later "d" make "abcd".
  o.record(Event(Event::ProviderRefusalDelta{0, "i", "c"}));
  o.record(Event(Event::ThinkingDelta{0, "t"}));
  // A part marked as thought adds nothing to the reasoning, nor does one whose text is not a
  // string. Only "shown" follows the "t" of the thinking delta.
  o.record(thought(R"({"thought":true,"text":"hidden"})"));
  o.record(thought(R"({"text":"shown"})"));
  o.record(thought(R"({"text":5})"));
  o.record(Event(Event::Image{"u"}));
  o.record(Event(Event::Completed{}));
  o.record(usage(99, 99));                   // after the terminal: ignored
  o.record(Event(Event::Incomplete{}));      // so is a second terminal
  o.record(Event(Event::TextDelta{"d"}));    // text still counts
  const auto seen = o.snapshot();
  ASSERT_TRUE(seen.usage);
  EXPECT_EQ(seen.usage->input_tokens, 10u);
  EXPECT_EQ(seen.usage->output_tokens, 8u);
  EXPECT_EQ(seen.usage->cached_input_tokens, 2u);
  EXPECT_EQ(seen.tool_names, (std::vector<std::string>{"calc", "web_search_call"}));
  EXPECT_EQ(seen.text, "abcd");
  EXPECT_EQ(seen.reasoning, "tshown");
  EXPECT_EQ(seen.images, 1u);
  ASSERT_TRUE(seen.terminal);
  EXPECT_TRUE(seen.terminal->is<Event::Completed>());
  const auto first_at = *seen.terminal_at;

  o.record_effective_terminal(Event(Event::TextDelta{"x"}));  // not a terminal: nothing
  EXPECT_TRUE(o.snapshot().terminal->is<Event::Completed>());
  // Unlike record(), which keeps the first terminal, this call replaces it and sets its time anew.
  o.record_effective_terminal(Event(Event::Incomplete{}));
  const auto replaced = o.snapshot();
  EXPECT_TRUE(replaced.terminal->is<Event::Incomplete>());
  EXPECT_GE(*replaced.terminal_at, first_at);
}

TEST(Observation, TextBoundNeverSplitsACharacter) {
  std::string buffer(settlement::observation::kTextBound - 6, 'a');
  std::uint64_t overflow = 0;
  // Six bytes of room take "012345", and the remaining four characters go to the overflow count.
  settlement::observation::append_bounded(buffer, overflow, "0123456789");
  EXPECT_EQ(buffer.size(), settlement::observation::kTextBound);
  EXPECT_EQ(overflow, 4u);
  // Three bytes but two characters: the overflow rises from 4 to 6, so it counts characters and
  // not bytes.
  settlement::observation::append_bounded(buffer, overflow, "\xc3\xa9z");  // full: counted whole
  EXPECT_EQ(overflow, 6u);

  std::string straddle(settlement::observation::kTextBound - 1, 'a');
  // The count accumulates over calls, so it is cleared before the next buffer.
  overflow = 0;
  // One byte is free and the euro sign needs three. The "b" would fit, yet it is dropped as well,
  // which keeps the copy an unbroken prefix; both count, giving 2. The literal is split because
  // "\xacb" would read as one hex escape.
  settlement::observation::append_bounded(straddle, overflow, "\xe2\x82\xac" "b");  // the euro sign
  EXPECT_EQ(straddle.size(), settlement::observation::kTextBound - 1);
  EXPECT_EQ(overflow, 2u);
}

TEST(Observation, RestartKeepsStartsAndViewsShareTheRecord) {
  Observation o;
  o.record(Event(Event::TextDelta{"a"}));
  o.record_first_token(std::chrono::system_clock::time_point(std::chrono::seconds(5)));
  // The second time is ignored: the first token's moment is fixed once recorded.
  o.record_first_token(std::chrono::system_clock::time_point(std::chrono::seconds(9)));
  EXPECT_EQ(o.snapshot().first_token_at, std::chrono::system_clock::time_point(std::chrono::seconds(5)));
  // The restarted observation has the same start times but a record of its own, with no text or
  // first token carried over.
  Observation next = o.restart();
  const auto a = o.snapshot();
  const auto b = next.snapshot();
  EXPECT_EQ(a.started_at, b.started_at);
  EXPECT_EQ(a.started, b.started);
  EXPECT_TRUE(b.text.empty());
  EXPECT_FALSE(b.first_token_at);

  // The relay writes through its seam; capture reads through its own.
  auto relay = next.relay_view();
  relay->record(usage(1, 2));
  // Before a terminal this overwrites the usage. After the Failed event the same call with 9 and 9
  // has no effect, so the input count stays 5.
  relay->replace_usage_unless_terminal(tokens(5, 1));
  relay->set_service_tier({"flex", service_tier::ServiceTierState::confirmed});
  relay->record(Event(Event::Failed{errors::Failure::make(errors::FailureClass::transport, "t")}));
  relay->replace_usage_unless_terminal(tokens(9, 9));
  EXPECT_EQ(next.snapshot().usage->input_tokens, 5u);
  EXPECT_EQ(next.snapshot().service_tier.tier, "flex");
  const auto captured = next.capture_view()->snapshot();
  EXPECT_TRUE(captured.has_terminal);
  EXPECT_TRUE(captured.terminal_failed);
  // Capture's start is the one taken before the restart, so it spans the earlier attempt too.
  EXPECT_EQ(captured.started, a.started_at);
  EXPECT_EQ(captured.usage->input_tokens, 5u);
}

}  // namespace

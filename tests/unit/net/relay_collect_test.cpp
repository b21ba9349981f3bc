// Collecting a committed stream into one list of events: the retained-byte
// budget and its estimates, buffered events, streams without a terminal, and
// the tracking of tool names and usage.
#include <malloc.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_budget.h"
#include "net/relay_support.h"
#include "jsonio/budget.h"
#include "relay/collect.h"
#include "respond/request_budget.h"
#include "server/http/limits.h"
#include "support/diag_capture.h"
#include "support/event_builders.h"

namespace {

using dialects::Dialect;
using events::Event;
using testing_support::completed;
using testing_support::FakeProvider;
using testing_support::RunTime;
using testing_support::ScriptedReply;
using testing_support::sse_step;
using testing_support::text;

// Owns what a collection works on, while view() lends it to relay::collect_committed. The results
// come back through the same fields: after a collection the tests find buffered emptied, and usage
// and tool_names brought up to date. An Attempt must therefore outlive the coroutine that was
// given its view.
struct Attempt {
  explicit Attempt(std::unique_ptr<relay::UpstreamRelay> r) : relay(std::move(r)) {}
  std::unique_ptr<relay::UpstreamRelay> relay;
  std::optional<events::Usage> usage;
  std::vector<Event> buffered;
  std::vector<std::string> tool_names;

  // Both pointers are borrowed, so the claim and the account must outlive the collection. They
  // stay null in tests that are not about charging a request.
  jsonio::Claim* claim = nullptr;
  server::http::RequestAccount* account = nullptr;

  // Binds to this object's own fields, so take a fresh view for a collection and don't keep one
  // past the Attempt.
  relay::CommittedAttemptView view() { return {*relay, usage, buffered, tool_names, claim, account}; }
};

// A relay whose body is already gone; reading it would fail.
std::unique_ptr<relay::UpstreamRelay> bare() {
  // Built around an empty lease and a 200 status, with a time an hour ahead so that it cannot pass
  // during a test. Tests on a bare relay have to supply a terminal themselves, in buffered or
  // through queue_events.
  return std::make_unique<relay::UpstreamRelay>(
      upstream::network::Response(upstream::network::ExchangeLease{}, 200, {}),
      Dialect::openai_compatible, dialects::CallIds::without_request(),
      testing_support::Clock::now() + std::chrono::hours(1));
}

// Runs the coroutine to its end and blocks the calling thread meanwhile, so whatever must happen
// during a collection has to come from another thread or from the scripted provider.
relay::Collected collect(RunTime& rt, Attempt& a,
                         testing_support::Clock::time_point deadline = testing_support::PullTimes{}.deadline) {
  // Just the deadline is replaced; the idle limit and the start time keep the defaults of
  // PullTimes.
  testing_support::PullTimes t;
  t.deadline = deadline;
  // (The run time's futures need a default-constructible result.)
  auto got = rt.run([&]() -> boost::asio::awaitable<std::optional<relay::Collected>> {
    co_return co_await relay::collect_committed(a.view(), t.deadline, t.idle, t.started);
  }());
  // The optional is there for the future alone: the coroutine returns a Collected on its one path,
  // so a value is present here even when that Collected holds a failure.
  return std::move(*got);
}

// Builds a part whose serialized JSON is exactly json_bytes long; the letter 'a' needs no
// escaping, so each one adds one byte. json_bytes must be at least 11, or the unsigned subtraction
// wraps to a huge length.
Event thought(std::size_t json_bytes) {
  // {"text":"…"} is 11 bytes around the text.
  boost::json::value part = boost::json::object{{"text", std::string(json_bytes - 11, 'a')}};
  return Event::GeminiThoughtPart{std::make_shared<const boost::json::value>(std::move(part))};
}

TEST(RelayCollect, RetainedBytesAreBudgetedTo64MiB) {
  RunTime rt;
  // 64 MiB less the 64 charged for the terminal and the size of the two
  // events held: exactly at the budget.
  constexpr std::size_t kHeld = 2 * relay::kHeldEventBytes;
  // The sum is (67,108,864 - 64 - kHeld) of text + 64 for the terminal + kHeld for two events =
  // 67,108,864, which must still pass: the limit itself is allowed.
  Attempt fits{bare()};
  fits.buffered = {text(std::string(67'108'864 - 64 - kHeld, 'x')), completed()};
  relay::Collected ok = collect(rt, fits);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  // The buffered events are moved out into the result, not left behind as a second copy.
  EXPECT_TRUE(fits.buffered.empty());

  Attempt over{bare()};
  // One byte more of text than above, 67,108,865 in all, is the smallest total that must be
  // refused.
  over.buffered = {text(std::string(67'108'864 - 63 - kHeld, 'x')), completed()};
  relay::Collected failed = collect(rt, over);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().failure_class, errors::FailureClass::provider_internal);
  EXPECT_EQ(failed.error().safe_message, "provider output exceeded the gateway response limit");
  EXPECT_FALSE(failed.error().failover_eligible);
  errors::PublicError shown = relay::collection_public_error(failed.error());
  EXPECT_EQ(shown.status_code, 502);
  EXPECT_EQ(shown.code, "provider_output_too_large");
  EXPECT_EQ(shown.error_type, "api_error");
  EXPECT_EQ(shown.message,
            "Provider output exceeded the gateway response limit. Request less output, for example "
            "with a lower max_tokens value.");
  // Any other failure takes the ordinary mapping of its class.
  errors::Failure other = relay::no_terminal_failure();
  EXPECT_EQ(relay::collection_public_error(other), other.public_error());

  // One JSON member over 1 MiB is charged more than the whole budget.
  Attempt oversized{bare()};
  // A part of 1,048,577 bytes is charged as 67,108,865 (see EstimatesOfEventKinds), one byte over
  // the budget, so it fails although its real size is a small part of it.
  oversized.buffered = {thought(1'048'577), completed()};
  EXPECT_FALSE(collect(rt, oversized));
}

// The request's claim grows with the answer (twice its text: the text and
// the answer written from it); an answer it cannot cover is the gateway's
// own refusal, not the provider's, with its line.
TEST(RelayCollect, TheAnswerIsChargedToTheRequestAsItGrows) {
  RunTime rt;
  const std::string piece(1 << 20, 'x');
  // Four pieces of 1 MiB charged twice over come to 8 MiB: a cap of 12 MiB covers that and a cap
  // of 7 MiB does not.
  for (const auto& [cap, fits] : {std::pair{std::uint64_t{12} << 20, true}, std::pair{std::uint64_t{7} << 20, false}}) {
    testing_support::TestBudget budget(cap);
    // Declared after the budget and before the Attempt, so that destruction in reverse order drops
    // each pointer before the thing it points at.
    jsonio::Claim claim(&budget);
    Attempt a{bare()};
    a.claim = &claim;
    for (int i = 0; i < 4; ++i) a.buffered.push_back(text(piece));
    a.buffered.push_back(completed());
    // Must be in place before the collection, because it is the collection that writes the line
    // checked below.
    testing_support::DiagCapture lines;
    relay::Collected got = collect(rt, a);
    ASSERT_EQ(static_cast<bool>(got), fits) << cap;
    if (fits) {
      ASSERT_EQ(got->size(), 2u);  // one run of text, the terminal
      // The claim still holds the charge after the collection returns, at least 2 x 4 MiB. The
      // next check shows that the budget carries this claim's bytes and nothing else.
      EXPECT_GE(claim.held(), 8u << 20);
      EXPECT_EQ(budget.held(), claim.held());
      continue;
    }
    EXPECT_EQ(got.error().failure_class, errors::FailureClass::unavailable);
    const errors::PublicError shown = relay::collection_public_error(errors::Failure::boundary(got.error()));
    EXPECT_EQ(shown.status_code, 503);
    EXPECT_EQ(shown.code, "gateway_unavailable");
    const std::vector<std::string> taken = lines.taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_NE(taken[0].find("\"reply_over_budget\""), std::string::npos) << taken[0];
  }
}

// An answer whose account finds no room waits for it, reading nothing, and
// is served once another request gives room back; one still waiting at its
// deadline, and one that could not fit even alone (refused at once), get
// the gateway's own refusal.
TEST(RelayCollect, AnAnswerWithoutRoomWaitsForItUntilTheDeadline) {
  RunTime rt;
  const std::string piece(1 << 20, 'x');
  // With text charged twice over, the 12 MiB bound gives the three cases. 4 MiB of text needs
  // about 8 MiB while another request holds 8 of the 12, so it has to wait; 7 MiB needs 14, which
  // is over the bound even with nothing else held.
  constexpr std::uint64_t kBound = std::uint64_t{12} << 20;
  struct Case {
    std::uint64_t held_by_another;
    int mib;
    bool given_back;
    bool served;
  };
  for (const Case& c : {Case{8 << 20, 4, true, true}, Case{8 << 20, 4, false, false}, Case{0, 7, false, false}}) {
    // Both accounts draw on this one total, which is how a charge to the other request takes room
    // from this one. It is made anew for each case, so bytes never given back in one case don't
    // reach the next.
    auto process = std::make_shared<server::http::BodyBytes>();
    auto another = std::make_shared<server::http::RequestAccount>(kBound, process);
    ASSERT_TRUE(another->charge(c.held_by_another));
    auto account = std::make_shared<server::http::RequestAccount>(kBound, process);
    // The claim charges through this budget to the account, and the Attempt points at that same
    // account, so the charging and the waiting concern the same room.
    respond::RequestBudget budget(account);
    jsonio::Claim claim(&budget);
    Attempt a{bare()};
    a.claim = &claim;
    a.account = account.get();
    for (int i = 0; i < c.mib; ++i) a.buffered.push_back(text(piece));
    a.buffered.push_back(completed());
    // The refund needs its own thread because collect blocks this one until the answer is served
    // or refused.
    std::thread giver([&] {
      if (!c.given_back) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      another->refund(c.held_by_another);
    });
    testing_support::DiagCapture lines;
    const auto began = testing_support::Clock::now();
    relay::Collected got = collect(rt, a, began + std::chrono::seconds(1));
    const auto took = testing_support::Clock::now() - began;
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole process. The thread also uses locals of this loop by
    // reference.
    giver.join();
    ASSERT_EQ(static_cast<bool>(got), c.served) << c.mib;
    if (c.served) {
      EXPECT_GE(took, std::chrono::milliseconds(200));
      EXPECT_EQ(got->size(), 2u);
      continue;
    }
    EXPECT_EQ(relay::collection_public_error(errors::Failure::boundary(got.error())).code, "gateway_unavailable");
    // Half the one-second deadline tells the two refusals apart: an answer that can never fit
    // comes back well before it, while one that might have fitted must have waited the full
    // second.
    if (c.held_by_another == 0) EXPECT_LT(took, std::chrono::milliseconds(500));
    else EXPECT_GE(took, std::chrono::seconds(1));
  }
}

// Neighbouring deltas are joined when they are of one kind and belong to the same place (block,
// tool call, route, summary part or item). Joining across any of these would attribute text to the
// wrong part of the answer.
TEST(RelayCollect, RunsOfTextDeltasAreHeldAsOneEvent) {
  using testing_support::reasoning_content;
  using testing_support::thinking;
  using testing_support::tool_args;
  // Within each pair below the events agree in everything that identifies them but one value: the
  // second index for the summaries, the item id for the provider text. That one difference must be
  // enough to keep them apart.
  const Event summary_a = Event::ReasoningSummaryDelta{1, 0, "rs", "s"};
  const Event summary_b = Event::ReasoningSummaryDelta{1, 1, "rs", "t"};
  const Event provider_a = Event::ProviderTextDelta{0, "msg_a", "p"};
  const Event provider_b = Event::ProviderTextDelta{0, "msg_b", "q"};
  struct Case {
    const char* what;
    std::vector<Event> in;
    std::vector<Event> out;
  };
  const std::vector<Case> cases = {
      {"text", {text("a"), text("b"), text("c")}, {text("abc")}},
      {"a run broken by another kind",
       {text("a"), testing_support::refusal("r"), text("b")},
       {text("a"), testing_support::refusal("r"), text("b")}},
      {"the same block", {thinking(0, "a"), thinking(0, "b")}, {thinking(0, "ab")}},
      {"another block", {thinking(0, "a"), thinking(1, "b")}, {thinking(0, "a"), thinking(1, "b")}},
      {"tool arguments", {tool_args(2, "{\"a\""), tool_args(2, ":1}"), tool_args(3, "{}")},
       {tool_args(2, "{\"a\":1}"), tool_args(3, "{}")}},
      {"another route", {reasoning_content("a"), reasoning_content("b", "route-b")},
       {reasoning_content("a"), reasoning_content("b", "route-b")}},
      {"another summary part", {summary_a, summary_b}, {summary_a, summary_b}},
      {"another item", {provider_a, provider_b}, {provider_a, provider_b}},
      {"not text", {testing_support::usage(1, 2), testing_support::usage(1, 2)},
       {testing_support::usage(1, 2), testing_support::usage(1, 2)}},
  };
  RunTime rt;
  for (const Case& c : cases) {
    Attempt a{bare()};
    a.buffered = c.in;
    // A terminal goes on the end of both the input and the expected list, because the bare relay
    // behind them cannot be read for one.
    a.buffered.push_back(completed());
    relay::Collected got = collect(rt, a);
    ASSERT_TRUE(got) << c.what;
    std::vector<Event> expected = c.out;
    expected.push_back(completed());
    EXPECT_EQ(*got, expected) << c.what;
  }
}

// Bytes the heap has handed out and not taken back.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

TEST(RelayCollect, ManyOneByteDeltasHoldAboutTheirText) {
  // Half a million one-character deltas in frames of a thousand each: as
  // events they would hold over 100 MB; collected, about their text.
  constexpr int kChunks = 500;
  constexpr int kPerChunk = 1000;
  std::string frames;
  for (int i = 0; i < kPerChunk; ++i) {
    frames += R"(data: {"id":"c1","choices":[{"index":0,"delta":{"content":"x"},"finish_reason":null}]})";
    frames += "\n\n";
  }
  // The steps carry no delay, so 500 frames of 1000 deltas arrive as fast as they are read,
  // 500,000 characters in all.
  std::vector<testing_support::ReplyStep> steps(kChunks, testing_support::ReplyStep{std::chrono::milliseconds(0), frames});
  steps.push_back(sse_step(R"({"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"));
  steps.push_back(sse_step("[DONE]"));
  FakeProvider provider;
  provider.script(ScriptedReply::chunked(200, std::move(steps)));
  RunTime rt;
  auto client = testing_support::make_client(rt);
  Attempt a{testing_support::open_relay(rt, client, provider, Dialect::openai_compatible)};
  a.relay->commit();
  const std::size_t before = heap_in_use();
  relay::Collected got = collect(rt, a);
  // Taken while the result is still alive, so its memory is counted. The min keeps the unsigned
  // subtraction from wrapping if the heap has shrunk since the first reading; the growth then
  // counts as 0.
  const std::size_t held = heap_in_use() - std::min(before, heap_in_use());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->front(), text(std::string(kChunks * kPerChunk, 'x')));
  // The text itself is about 0.5 MB, so 8 MiB leaves room for buffers and growth of the string,
  // yet is far below what separate events would take.
  EXPECT_LT(held, std::size_t{8} << 20);
}

// Pins the figure charged for single events, since the budget is enforced on these estimates and
// not on measured memory.
TEST(RelayCollect, EstimatesOfEventKinds) {
  EXPECT_EQ(relay::event_retained_bytes(thought(1'048'576)), 1'048'576u);
  // One byte past 1 MiB the estimate jumps from the real size to 64 MiB + 1, which no budget of 64
  // MiB can take.
  EXPECT_EQ(relay::event_retained_bytes(thought(1'048'577)), 67'108'865u);
  EXPECT_EQ(relay::event_retained_bytes(testing_support::tool_start(0, "c", "get")), 64u);
  // A finished tool call is charged the length of its arguments but no less than 64: 10 bytes
  // count as 64, and the 100 bytes below count as 100.
  EXPECT_EQ(relay::event_retained_bytes(testing_support::tool_done(0, "c", "get", "0123456789")), 64u);
  EXPECT_EQ(relay::event_retained_bytes(testing_support::tool_done(0, "c", "get", std::string(100, 'a'))),
            100u);
  // 64 for the item plus the 5 bytes of "msg_1".
  EXPECT_EQ(relay::event_retained_bytes(Event::ProviderOutputItemStarted{
                0, events::ProviderOutputItemKind::message, "msg_1", std::nullopt, std::nullopt}),
            69u);
  // The 5 bytes of "msg_1", the 5 of the array written as [1,2], and the 8 of "terminal"; no
  // minimum of 64 applies here.
  EXPECT_EQ(relay::event_retained_bytes(Event::ProviderResponsesLogprobs{
                0, 0, "msg_1", "terminal", boost::json::array{1, 2}}),
            5u + 5u + 8u);
  EXPECT_EQ(relay::event_retained_bytes(Event::ChoiceLogprobsDelta{}), 112u);
  EXPECT_EQ(relay::event_retained_bytes(testing_support::provider_failed()), 64u);
  // Just the 7 bytes of {"q":1} are charged, not the id or the status beside it.
  EXPECT_EQ(relay::event_retained_bytes(Event::HostedToolItemProgress{0, "ws", "searching", "{\"q\":1}"}),
            7u);
}

TEST(RelayCollect, ABufferedTerminalIsAnsweredWithoutReading) {
  RunTime rt;
  Attempt a{bare()};
  a.buffered = {text("a"), completed()};
  relay::Collected got = collect(rt, a);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
  // Shows that the relay was left alone: the list was complete as soon as the buffered terminal
  // was reached.
  EXPECT_FALSE(a.relay->ended());
}

TEST(RelayCollect, ReadsTheRelayToItsTerminalAndTracksToolsAndUsage) {
  testing_support::DiagCapture diag;
  FakeProvider provider;
  RunTime rt;
  auto client = testing_support::make_client(rt);
  const std::string chunk_head = R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":)";
  // The usage chunk comes after the finish reason, so a collection that stopped at the finish
  // reason would miss the 10 input tokens checked below.
  provider.script(ScriptedReply::chunked(
      200, {sse_step(chunk_head + R"({"tool_calls":[{"index":0,"id":"call_a","function":{"name":"get","arguments":"{}"}}]},"finish_reason":null}]})"),
            sse_step(chunk_head + R"({},"finish_reason":"tool_calls"}]})"),
            sse_step(R"({"id":"c1","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2}})"),
            sse_step("[DONE]")}));
  Attempt a{testing_support::open_relay(rt, client, provider, Dialect::openai_compatible)};
  a.buffered = {text("before commit")};
  // The name is already tracked when the stream calls the same tool, so the check after the
  // collection shows that it is not added twice.
  a.tool_names = {"get"};
  a.relay->commit();
  relay::Collected got = collect(rt, a);
  ASSERT_TRUE(got);
  // Events buffered before the commit come ahead of those read from the relay, and the terminal
  // stays last.
  EXPECT_EQ(got->front(), text("before commit"));
  EXPECT_EQ(got->back(), completed());
  EXPECT_EQ(a.tool_names, std::vector<std::string>{"get"});
  ASSERT_TRUE(a.usage);
  EXPECT_EQ(a.usage->input_tokens, 10u);
}

TEST(RelayCollect, AStreamWithoutATerminalFails) {
  FakeProvider provider;
  RunTime rt;
  auto client = testing_support::make_client(rt);
  // Only a role delta: no output, no finish, then the body ends.
  provider.script(ScriptedReply::chunked(
      200, {sse_step(R"({"id":"c1","choices":[{"index":0,"delta":{"role":"assistant"},"finish_reason":null}]})")}));
  Attempt a{testing_support::open_relay(rt, client, provider, Dialect::openai_compatible)};
  relay::Collected got = collect(rt, a);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure_class, errors::FailureClass::malformed_response);
  EXPECT_EQ(got.error().safe_message, "provider stream ended without a terminal event");
  // Unlike an answer over the size limit, a stream cut short may be tried again on the same
  // deployment or handed to another.
  EXPECT_TRUE(got.error().retryable_same_deployment);
  EXPECT_TRUE(got.error().failover_eligible);
}

TEST(RelayCollect, AFailedEventEndsTheListAndKeepsTheUsageBeforeIt) {
  RunTime rt;
  Attempt a{bare()};
  a.usage = events::Usage{};
  a.usage->input_tokens = 3;
  // Queued in the relay instead of placed in buffered, so this goes through the relay's own events
  // without needing its missing body.
  a.relay->queue_events({text("a"), testing_support::provider_failed()});
  relay::Collected got = collect(rt, a);
  // A Failed event counts as a terminal: the collection itself succeeds and the failure is the
  // last item of its list, for the caller to look at.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
  EXPECT_TRUE(got->back().is<Event::Failed>());
  // The relay saw no usage, so the tracked usage stays.
  ASSERT_TRUE(a.usage);
  EXPECT_EQ(a.usage->input_tokens, 3u);
}

// Usage is taken when it has both input and output counts, so (5, none) is passed over and (7, 9)
// is kept. Names are kept once each in order of first call, so the second "get" adds nothing, and
// the mcp_list_tools item is not counted as a called tool.
TEST(RelayCollect, TrackEventKeepsCompleteUsageAndCalledToolNames) {
  std::optional<events::Usage> usage;
  std::vector<std::string> names;
  const std::vector<Event> events = {
      testing_support::usage(5, std::nullopt),  // input only: ignored
      testing_support::tool_done(0, "c", "get", "{}"),
      testing_support::server_done(1, "s", "web_search", "{}"),
      testing_support::tool_done(2, "c2", "get", "{}"),
      Event::HostedToolItemCompleted{3, "ws", "web_search_call", "{}"},
      Event::HostedToolItemCompleted{4, "mcp", "mcp_list_tools", "{}"},
      testing_support::usage(7, 9),
  };
  for (const Event& e : events) relay::track_event(e, usage, names);
  EXPECT_EQ(names, (std::vector<std::string>{"get", "web_search", "web_search_call"}));
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->input_tokens, 7u);
  EXPECT_EQ(usage->output_tokens, 9u);
}

}  // namespace

// The relay's event guard: customer-account rewrites, provider tools and
// streaming arguments, progress, tool-search withholding, tool-call
// serialization, native tool inversion and stop sequences, and what queued
// events record.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/relay_support.h"
#include "support/event_builders.h"
#include "tool_presentation/tool_search.h"

namespace {

using dialects::Dialect;
using events::Event;
using testing_support::completed;
using testing_support::RunTime;
using testing_support::text;
using testing_support::tool_args;
using testing_support::tool_done;
using testing_support::tool_start;

// A relay whose provider body is already gone: the guard is driven by queued
// events alone.
std::unique_ptr<relay::UpstreamRelay> bare(Dialect dialect = Dialect::openai_compatible) {
  // The lease is empty and the status is 200, so no exchange stands behind the relay. The time an
  // hour ahead lies far beyond the run of a test, which leaves the queued events as the one input.
  return std::make_unique<relay::UpstreamRelay>(
      upstream::network::Response(upstream::network::ExchangeLease{}, 200, {}), dialect,
      dialects::CallIds::without_request(), testing_support::Clock::now() + std::chrono::hours(1));
}

// Queues the events, guards them all, and hands out what reached the client.
std::vector<std::string> through(RunTime& rt, relay::UpstreamRelay& r, std::vector<Event> events) {
  // Queue before closing: a closed relay still hands out what it holds and then ends, so the drain
  // returns instead of waiting on a body. A relay that was closed here can be passed in again with
  // more events, and the tool search bound test relies on that.
  r.queue_events(std::move(events));
  r.close_transport();
  testing_support::Drained d = testing_support::drain(rt, r);
  EXPECT_TRUE(d.ended);
  return d.events;
}

// Expected and actual events are compared as text, which lets a whole stream be checked with one
// vector comparison and makes a mismatch readable.
std::string shown(const Event& e) { return testing_support::show(e); }

// The item id is derived from the index, so index 2 gives "item_2", and two events built from the
// same arguments show as the same text.
Event item_started(std::uint32_t index, events::ProviderOutputItemKind kind) {
  return Event::ProviderOutputItemStarted{index, kind, "item_" + std::to_string(index), std::nullopt,
                                          std::nullopt};
}

// With serialization on, the first call to start is the one that survives. Later calls must vanish
// completely, including the output item that announced them, or a client would see an item with no
// call in it.
TEST(RelayGuard, SerializedToolCallsKeepOnlyTheFirstCall) {
  RunTime rt;
  auto r = bare();
  r->set_serialize_tool_calls(true);
  using K = events::ProviderOutputItemKind;
  // Call 2 opens and completes while call 1 is still open. The guard therefore has to tell the
  // events apart by index: completion 2 is dropped, completion 1 after it still passes, and so
  // does the message item at index 3.
  auto out = through(rt, *r,
                     {item_started(1, K::function_call), tool_start(1, "c1", "get"), tool_args(1, "{}"),
                      item_started(2, K::function_call), tool_start(2, "c2", "put"), tool_args(2, "{}"),
                      tool_done(2, "c2", "put", "{}"), tool_done(1, "c1", "get", "{}"),
                      item_started(3, K::message), completed()});
  EXPECT_EQ(out, (std::vector<std::string>{
                     shown(item_started(1, K::function_call)), shown(tool_start(1, "c1", "get")),
                     shown(tool_args(1, "{}")), shown(tool_done(1, "c1", "get", "{}")),
                     shown(item_started(3, K::message)), shown(completed())}));
}

// Calls to the configured search tool never reach the client; the withholder collects them with
// their arguments. Two limits apply per relay, eight calls and 65,536 argument bytes, and going
// past either sets the overflow flag.
TEST(RelayGuard, ToolSearchCallsAreWithheldWithinTheirBounds) {
  RunTime rt;
  auto r = bare();
  r->set_tool_search_tool_name("tool_search");
  // The search call at index 0 arrives in pieces and is held as one entry, the ordinary call at
  // index 1 passes untouched, and index 7 brings a completion alone.
  auto out = through(rt, *r,
                     {tool_start(0, "s0", "tool_search"), tool_args(0, "{\"q\":"), tool_args(0, "1}"),
                      tool_done(0, "s0", "tool_search", "{\"q\":1}"), tool_start(1, "c1", "get"),
                      tool_done(1, "c1", "get", "{}"),
                      // A completion whose start never came is recognised by its name.
                      tool_done(7, "s7", "tool_search", "{}"), completed()});
  EXPECT_EQ(out, (std::vector<std::string>{shown(tool_start(1, "c1", "get")),
                                           shown(tool_done(1, "c1", "get", "{}")),
                                           shown(completed())}));
  const auto& w = r->withholder();
  ASSERT_EQ(w.held().size(), 2u);
  // The held arguments are the full text {"q":1}, neither one of the two fragments nor the
  // fragments added on top of the completion's own copy.
  EXPECT_EQ(w.held()[0], (tool_search::WithheldSearchCall{"s0", "tool_search", "{\"q\":1}", 0}));
  EXPECT_EQ(w.held()[1].index, 7u);
  // Both held calls have completed, so none is left open, and two small calls stay well under the
  // bounds.
  EXPECT_FALSE(w.has_calls_in_flight());
  EXPECT_FALSE(w.overflowed());
  // Progress is judged before withholding.
  EXPECT_TRUE(r->progress_at());

  // A ninth call overflows and is not kept; so does the byte that passes
  // 65,536 bytes of arguments.
  auto many = bare();
  many->set_tool_search_tool_name("tool_search");
  std::vector<Event> nine;
  // The nine calls share the id "s" and differ by index. They still count as separate calls:
  // indexes 0 to 7 fill the eight places and index 8 is the one refused.
  for (std::uint32_t i = 0; i < 9; ++i) nine.push_back(tool_done(i, "s", "tool_search", "{}"));
  through(rt, *many, std::move(nine));
  EXPECT_TRUE(many->withholder().overflowed());
  EXPECT_EQ(many->withholder().held().size(), 8u);

  auto large = bare();
  large->set_tool_search_tool_name("tool_search");
  // Exactly 65,536 bytes still fit, so the limit is inclusive. The one-byte call that follows on
  // the same relay makes 65,537, which shows that the total runs across calls and not per call.
  through(rt, *large, {tool_done(0, "s", "tool_search", std::string(65'536, 'a'))});
  EXPECT_FALSE(large->withholder().overflowed());
  through(rt, *large, {tool_done(1, "s", "tool_search", "b")});
  EXPECT_TRUE(large->withholder().overflowed());
  // The call that crossed the limit is left out whole, while the large one held before it stays.
  EXPECT_EQ(large->withholder().held().size(), 1u);
  EXPECT_EQ(tool_presentation::withheld_overflow_failure().safe_message,
            "gateway tool search calls exceeded the per-dial bound");
}

// A tool translated to a custom tool takes free text instead of JSON, so its argument fragments
// can't be forwarded as they come. The guard waits for the completion, takes the string under
// "input" and sends it as one delta.
TEST(RelayGuard, CustomToolTranslationSendsTheInputWholeOrFails) {
  RunTime rt;
  // Keys are the names the provider uses. Each value gives the client's name, an optional
  // namespace and whether the tool is custom: "apply_patch" becomes the custom tool "patch", while
  // "shell" becomes "exec" in the namespace "tools" and keeps its JSON arguments.
  codex_native_inversion::Translations translations = {
      {"apply_patch", {"patch", std::nullopt, true}}, {"shell", {"exec", "tools", false}}};
  auto r = bare();
  r->set_native_tool_translations(translations);
  Event started = tool_start(0, "c0", "patch", true);
  Event shell_started = tool_start(1, "c1", "exec");
  // The namespace is set on the finished event, because the expected start must carry it for the
  // comparison to hold.
  shell_started.get_if<Event::ToolCallStarted>()->tool_namespace = "tools";
  // The fragments {"input": and "abc"} are withheld, and at the completion they come out as the
  // single delta abc, followed by a completion with the same text. The arguments of "shell" pass
  // through unchanged.
  auto out = through(rt, *r,
                     {tool_start(0, "c0", "apply_patch"), tool_args(0, "{\"input\":"),
                      tool_args(0, "\"abc\"}"), tool_done(0, "c0", "apply_patch", R"({"input":"abc"})"),
                      tool_start(1, "c1", "shell"), tool_args(1, "{}"), completed()});
  EXPECT_EQ(out, (std::vector<std::string>{shown(started), shown(tool_args(0, "abc")),
                                           shown(tool_done(0, "c0", "patch", "abc", true)),
                                           shown(shell_started), shown(tool_args(1, "{}")),
                                           shown(completed())}));

  // Arguments without a text input end the stream: the guard's failure
  // becomes a failed event after what was already guarded.
  for (std::string bad : {"[1]", R"({"input":1})", "not json"}) {
    // The three inputs fail for different reasons: an array is not an object, the number 1 is not
    // a string, and the last is not JSON at all. A fresh relay is used for each, since the failure
    // ends the stream.
    auto failing = bare();
    failing->set_native_tool_translations(translations);
    out = through(rt, *failing,
                  {tool_start(0, "c0", "apply_patch"), tool_done(0, "c0", "apply_patch", bad),
                   completed()});
    // The start had already gone out, so it stays first and the failure comes second. The
    // completed event queued behind them must not follow, or the client would see two terminals.
    ASSERT_EQ(out.size(), 2u) << bad;
    EXPECT_EQ(out[1], shown(testing_support::failed(codex_native_inversion::custom_input_failure())));
    EXPECT_NE(out[1].find("translated custom tool requires an object with a string input"),
              std::string::npos);
  }
  // Pulled directly, the failure is the answer.
  auto direct = bare();
  direct->set_native_tool_translations(translations);
  // An empty object is valid JSON but has no "input" member, which counts as the same failure. No
  // start is needed for the completion to be translated.
  direct->queue_events({tool_done(0, "c0", "apply_patch", "{}")});
  relay::GuardStep step = direct->guard_next_pending();
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().failure_class, errors::FailureClass::malformed_response);
  EXPECT_FALSE(step.error().failover_eligible);
}

// Text that could be the beginning of a stop sequence is held back until more text decides it.
// Once a sequence is found, later text is dropped, but tool events still pass and a normal
// completion is turned into a stop-sequence terminal.
TEST(RelayGuard, StopSequencesCutTextAndTurnTheTerminal) {
  RunTime rt;
  auto r = bare();
  // The empty string would match at every position, so it is ignored and "END" is the sequence
  // that counts.
  r->set_stop_sequences({"", "END"});
  // From "one EN" the guard releases "one " and holds "EN". The tool start is a boundary and
  // flushes it, so the "D" that follows does not complete "END" across the tool call. The next
  // text matches by itself and is cut after "D two ".
  auto out = through(rt, *r,
                     {text("one EN"), tool_start(0, "c0", "get"), text("D two END three"),
                      text("dropped"), tool_start(1, "c1", "put"), completed()});
  // Held text is released at a boundary when no sequence completes there.
  EXPECT_EQ(out, (std::vector<std::string>{
                     shown(text("one ")), shown(text("EN")), shown(tool_start(0, "c0", "get")),
                     shown(text("D two ")), shown(tool_start(1, "c1", "put")),
                     shown(testing_support::stop_sequence("END"))}));

  auto failing = bare();
  failing->set_stop_sequences({"END"});
  // A failure outranks a stop sequence that was already found: the text is cut at "a ", yet the
  // terminal stays the provider's failure and is not turned into a normal stop.
  out = through(rt, *failing, {text("a END"), testing_support::provider_failed()});
  EXPECT_EQ(out, (std::vector<std::string>{shown(text("a ")),
                                           shown(testing_support::provider_failed())}));

  // Without a non-empty sequence no guard is installed.
  auto none = bare();
  none->set_stop_sequences({""});
  out = through(rt, *none, {text("END"), completed()});
  EXPECT_EQ(out, (std::vector<std::string>{shown(text("END")), shown(completed())}));
}

// The relay keeps track of provider-run tools that are still open and of tool arguments that are
// still streaming. Its read-side time limits depend on this state, so an entry that was never
// removed would change how long it waits.
TEST(RelayGuard, ProviderToolsAndStreamingArgumentsAreTracked) {
  auto r = bare();
  // The result that is not JSON names no tool use, so it can't close "srv_1". The hosted item of
  // type "message" is not a tool and must not be tracked.
  r->queue_events({testing_support::server_start(0, "srv_1", "web_search"),
                   Event::ServerToolResult{0, "not json"},
                   Event::HostedToolItemStarted{1, "ws_1", "web_search_call", "{}"},
                   Event::HostedToolItemStarted{2, "mcp_1", "mcp_list_tools", "{}"},
                   Event::HostedToolItemStarted{3, "m_1", "message", "{}"}});
  // Each call guards one queued event. The loop stops when the queue is empty, and the state is
  // then read with no drain or client involved.
  while (*r->guard_next_pending()) {
  }
  EXPECT_EQ(r->provider_tools().server_tool_uses, std::set<std::string>{"srv_1"});
  EXPECT_EQ(r->provider_tools().hosted_tool_items, (std::set<std::string>{"mcp_1", "ws_1"}));
  // This time the result carries the tool_use_id "srv_1", and both hosted items complete under the
  // ids they started with, which empties the two sets.
  r->queue_events({Event::ServerToolResult{0, R"({"type":"web_search_tool_result","tool_use_id":"srv_1"})"},
                   Event::HostedToolItemCompleted{1, "ws_1", "web_search_call", "{}"},
                   Event::HostedToolItemCompleted{2, "mcp_1", "mcp_list_tools", "{}"}});
  while (*r->guard_next_pending()) {
  }
  EXPECT_FALSE(r->provider_tools().in_progress());

  // Only Anthropic streams track arguments that are still streaming.
  for (Dialect d : {Dialect::anthropic_messages, Dialect::openai_compatible}) {
    auto a = bare(d);
    a->queue_events({tool_start(3, "c", "get")});
    (void)a->guard_next_pending();
    // The comparison covers both dialects in one line: the buffer must be non-empty for Anthropic
    // and empty for the other.
    EXPECT_EQ(a->buffered_tool_arguments().empty(), d != Dialect::anthropic_messages);
    a->queue_events({tool_done(3, "c", "get", "{}")});
    (void)a->guard_next_pending();
    EXPECT_TRUE(a->buffered_tool_arguments().empty());
  }
}

// Two conditions end the first-token wait, progress and a commit, and they may come in either
// order. The first half has progress before the commit, the second half the commit before
// progress.
TEST(RelayGuard, ProgressEndsTheFirstTokenWaitOnlyOnceCommitted) {
  auto r = bare();
  // Empty text, a logprobs delta without content and usage figures give the client nothing to
  // show, so none of them counts as progress.
  r->queue_events({text(""), Event::ChoiceLogprobsDelta{}, testing_support::usage(1, 1)});
  while (*r->guard_next_pending()) {
  }
  EXPECT_FALSE(r->progress_at());
  r->end_first_token_wait();  // nothing to end it on yet
  EXPECT_TRUE(r->awaiting_first_token());

  r->queue_events({text("a")});
  (void)r->guard_next_pending();
  EXPECT_TRUE(r->progress_at());
  EXPECT_TRUE(r->awaiting_first_token());
  // Progress was noted earlier, so the commit alone ends the wait and no further event is needed.
  r->commit();
  EXPECT_FALSE(r->awaiting_first_token());

  auto committed = bare();
  committed->commit();
  EXPECT_TRUE(committed->awaiting_first_token());
  // A thought signature counts as progress even though it carries no visible text.
  committed->queue_events({Event::GeminiThoughtPart{std::make_shared<const boost::json::value>(
      boost::json::object{{"thoughtSignature", "sig"}})}});
  (void)committed->guard_next_pending();
  EXPECT_FALSE(committed->awaiting_first_token());
}

TEST(RelayGuard, CustomerAccountFailuresAreRewrittenAndRecorded) {
  RunTime rt;
  auto r = bare();
  // The provider name set here appears in the rewritten message, which tells the customer whose
  // credential was refused.
  r->set_customer_provider("Acme");
  auto observation = std::make_shared<testing_support::RecordingObservation>();
  r->set_observation(observation);
  errors::Failure rejected =
      errors::Failure::make(errors::FailureClass::provider_authentication, "provider authentication failed");
  auto out = through(rt, *r, {testing_support::failed(rejected)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("your connected Acme credential was rejected"), std::string::npos) << out[0];
  // Recorded as rewritten when queued, and as the effective terminal.
  ASSERT_FALSE(observation->recorded().empty());
  EXPECT_EQ(observation->recorded()[0], out[0]);
  // Exactly one terminal is reported, and it is the same text the client received, so the record
  // and the stream can't disagree.
  EXPECT_EQ(observation->terminals(), out);
}

TEST(RelayGuard, QueuedUsageIsMergedOrReplacedByDialect) {
  // Gemini usage is recorded as a usage event (the observation merges it);
  // text waits for its hand-out, terminals are recorded at once.
  auto gemini = bare(Dialect::gemini_generate_content);
  auto observation = std::make_shared<testing_support::RecordingObservation>();
  gemini->set_observation(observation);
  // The provider frame goes straight to the relay's own normalizer, so the usage state under test
  // is built up without a transport.
  auto produced = gemini->normalizer().feed(sse::SseEvent{
      std::nullopt,
      R"({"candidates":[{"content":{"role":"model","parts":[{"text":"a"}]}}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2}})"});
  ASSERT_TRUE(produced);
  produced->push_back(completed());
  gemini->queue_events(std::move(*produced));
  const auto recorded = observation->recorded();
  // Nothing was drained, so the text "a" is not among the records. The two entries are the usage
  // with 5 and 2 tokens and the completion.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_NE(recorded[0].find(R"("kind":"usage","input_tokens":5,"output_tokens":2)"), std::string::npos)
      << recorded[0];
  EXPECT_EQ(recorded[1], shown(completed()));
  EXPECT_EQ(observation->tier_copies(), 1);
  EXPECT_FALSE(observation->replaced_usage());

  // The cumulative OpenAI usage replaces the observed one.
  auto compatible = bare(Dialect::openai_compatible);
  auto replaced = std::make_shared<testing_support::RecordingObservation>();
  compatible->set_observation(replaced);
  produced = compatible->normalizer().feed(sse::SseEvent{
      std::nullopt, R"({"id":"c1","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2}})"});
  ASSERT_TRUE(produced);
  compatible->queue_events(std::move(*produced));
  ASSERT_TRUE(replaced->replaced_usage());
  EXPECT_EQ(replaced->replaced_usage()->input_tokens, 10u);
  // Usage from this dialect takes the replacing path alone. Recording it as an event as well would
  // hand the same figures over twice.
  EXPECT_TRUE(replaced->recorded().empty());
}

// A retention that hands over prepared deltas, as capture's would.
class Retention : public dialects::ChatLogprobRetention {
 public:
  Retention(std::size_t count, bool truncated) : count_(count), truncated_(truncated) {}
  void retain(const boost::json::value*, std::uint32_t, std::string_view, std::string_view) override {}
  // The exchange sets the count to zero, so the deltas are handed over once and a later call
  // returns an empty vector. Without it, every queueing would deliver them again.
  std::vector<logprobs::ChoiceLogprobsDelta> take_deltas() override {
    return std::vector<logprobs::ChoiceLogprobsDelta>(std::exchange(count_, 0));
  }
  bool truncated() const override { return truncated_; }

 private:
  std::size_t count_;
  bool truncated_;
};

class Observer : public relay::CaptureObserver {
 public:
  void observe(const Event&) override { ++observed; }
  // Deltas add up over calls, while the truncation flag keeps the value of the latest call.
  void logprobs(std::vector<logprobs::ChoiceLogprobsDelta> deltas, bool truncated) override {
    received += deltas.size();
    last_truncated = truncated;
  }
  int observed = 0;
  std::size_t received = 0;
  bool last_truncated = false;
};

TEST(RelayGuard, ChatLogprobsAreHeldWithinTheirBudgetUntilAnObserverIsAttached) {
  RunTime rt;
  // Each empty delta is estimated at 112 bytes: 585 fit in 65,536.
  auto r = bare();
  r->normalizer().retain_chat_logprobs(std::make_unique<Retention>(600, false));
  // Queueing an empty list is enough to make the relay collect the retained deltas, so no event
  // has to accompany them.
  r->queue_events({});
  // 585 times 112 is 65,520, which leaves 16 bytes, too few for another delta. The other 15 of the
  // 600 are dropped, and that sets the truncation flag although the retention itself reported
  // false.
  EXPECT_EQ(r->held_logprobs().deltas.size(), 585u);
  EXPECT_EQ(r->held_logprobs().retained_bytes, 585u * 112u);
  EXPECT_TRUE(r->held_logprobs().truncated);

  auto observed = bare();
  observed->normalizer().retain_chat_logprobs(std::make_unique<Retention>(3, true));
  auto observer = std::make_unique<Observer>();
  // The pointer is taken before ownership moves to the relay and stays usable as long as the relay
  // keeps its observer, which here covers the rest of the test.
  Observer* seen = observer.get();
  observed->attach_observer(std::move(observer));
  observed->queue_events({text("a")});
  // With an observer attached, the deltas go straight to it and nothing is held. The retention's
  // own truncation flag is passed along with them.
  EXPECT_TRUE(observed->held_logprobs().deltas.empty());
  EXPECT_EQ(seen->received, 3u);
  EXPECT_TRUE(seen->last_truncated);
  observed->close_transport();
  testing_support::drain(rt, *observed);
  EXPECT_EQ(seen->observed, 1);
}

}  // namespace

// The stream-end rules for a body that ended without a terminal event, on
// normalizer state set up directly (the feeds that build it live elsewhere).
#include <string>

#include <gtest/gtest.h>

#include "events/simplified.h"
#include "support/diag_capture.h"
#include "support/normalize_run.h"

namespace {

using dialects::Dialect;
using dialects::Normalizer;
using dialects::NormalizerProbe;

// Joins the events into one compact JSON array in the order they were emitted, so a single string
// comparison checks kinds, fields and order together.
std::string simplified(const dialects::Events& events) {
  boost::json::array a;
  for (const auto& e : events) a.emplace_back(events::simplified_event(e));
  return jsonio::compact_json(a);
}

// Builds a call that has started but not finished. The ID is read from the name before the name is
// moved away, so the first two assignments must keep their order.
events::ToolAccumulator call(std::string name, std::string arguments, bool custom = false) {
  events::ToolAccumulator t;
  t.id = "toolu_" + name;
  t.name = std::move(name);
  t.arguments = std::move(arguments);
  t.started = true;
  t.custom = custom;
  return t;
}

// An Anthropic stream that sent output and tool blocks, then ended without
// message_stop.
Normalizer anthropic_with_tools(const char* stop_reason) {
  Normalizer n(Dialect::anthropic_messages, dialects::CallIds::without_request());
  // Output must count as seen here: without it, the end of the stream yields no events at all, as
  // TerminalOrNoOutputYieldNothing shows.
  NormalizerProbe::output_seen(n) = true;
  auto& tools = NormalizerProbe::tools(n);
  // The four blocks differ in one respect each: 0 has no arguments but was stopped, 1 has none and
  // was never stopped, 2 is an empty custom call, and 3 already finished.
  tools.emplace(0, call("stopped_empty", ""));
  tools.emplace(1, call("open_empty", ""));
  tools.emplace(2, call("custom_empty", "", true));
  tools.emplace(3, call("finished", "{}"));
  tools.at(3).finished = true;
  NormalizerProbe::anthropic_stopped(n).insert(0);
  // A null reason leaves the field unset, which stands for a stream that never reported one.
  if (stop_reason != nullptr) NormalizerProbe::stop_reason(n) = stop_reason;
  events::Usage u;
  u.input_tokens = 3;
  u.output_tokens = 4;
  NormalizerProbe::usage(n) = u;
  return n;
}

// The events both tests expect last. The empty custom call completes with empty raw arguments,
// since custom input need not be JSON; then come usage and incomplete. The text closes the array,
// so a caller supplies the opening bracket.
const std::string kTail =
    R"({"kind":"tool_call_completed","index":2,"call_id":"toolu_custom_empty","name":"custom_empty","raw_arguments":""},)"
    R"({"kind":"usage","input_tokens":3,"output_tokens":4,"cached_input_tokens":null,"reasoning_tokens":null},)"
    R"({"kind":"incomplete"}])";

// Under these four reasons block 0 is taken as a call without arguments: it gets a "{}" delta and
// then completes with "{}". Block 1 has no stop and vanishes, and block 3 is not completed a
// second time.
TEST(StreamEnd, StoppedEmptyBlockStaysOpenUnderACleanStopReason) {
  testing_support::DiagCapture diag;
  for (const char* reason : {"tool_use", "end_turn", "pause_turn", "stop_sequence"}) {
    Normalizer n = anthropic_with_tools(reason);
    auto got = n.on_stream_end();
    ASSERT_TRUE(got);
    EXPECT_EQ(simplified(*got),
              R"([{"kind":"tool_arguments_delta","index":0,"text":"{}"},)"
              R"({"kind":"tool_call_completed","index":0,"call_id":"toolu_stopped_empty","name":"stopped_empty","raw_arguments":"{}"},)" +
                  kTail)
        << reason;
    EXPECT_TRUE(n.terminal_emitted());
    // The usage left as an event, so the normalizer no longer holds it and cannot report it twice.
    EXPECT_FALSE(n.usage());
  }
  auto lines = diag.taken();
  ASSERT_EQ(lines.size(), 4u);
  // One line per pass of the loop. The count of 3 covers blocks 0, 1 and 2, including the one that
  // is then dropped; the finished block 3 is left out.
  EXPECT_EQ(lines[0],
            "tes-gateway-native: {\"event\":\"stream_ended_without_terminal_after_output\","
            "\"dialect\":\"anthropic_messages\",\"open_tools\":3,\"verdict\":\"incomplete\"}\n");
}

TEST(StreamEnd, OtherwiseEmptyCallsAreDroppedSilently) {
  testing_support::DiagCapture diag;
  // The cast gives both list elements the type const char*; a bare nullptr would stop the loop's
  // list type from being deduced.
  for (const char* reason : {"max_tokens", static_cast<const char*>(nullptr)}) {
    Normalizer n = anthropic_with_tools(reason);
    auto got = n.on_stream_end();
    ASSERT_TRUE(got);
    EXPECT_EQ(simplified(*got), "[" + kTail);
  }
  // The reason "tool_use" alone would complete block 0 with "{}". A refusal seen earlier overrides
  // that, so the result equals the max_tokens one.
  Normalizer refused = anthropic_with_tools("tool_use");
  NormalizerProbe::refusal_seen(refused) = true;
  EXPECT_EQ(simplified(*refused.on_stream_end()), "[" + kTail);
  // Only the stream-end lines: the silent drops write nothing.
  EXPECT_EQ(diag.taken().size(), 3u);
}

TEST(StreamEnd, TerminalOrNoOutputYieldNothing) {
  testing_support::DiagCapture diag;
  Normalizer done = anthropic_with_tools("tool_use");
  // Open tools, usage and a good stop reason are all present, yet a terminal already sent means
  // nothing may follow it.
  NormalizerProbe::terminal_emitted(done) = true;
  EXPECT_TRUE(done.on_stream_end()->empty());
  for (Dialect d : {Dialect::openai_responses, Dialect::anthropic_messages, Dialect::openai_compatible,
                    Dialect::gemini_generate_content, Dialect::bedrock_converse_stream}) {
    Normalizer quiet(d, dialects::CallIds::without_request());
    auto got = quiet.on_stream_end();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    // A stream that ended before any output is not marked as terminated, so the caller can still
    // tell that no result was given.
    EXPECT_FALSE(quiet.terminal_emitted());
  }
  EXPECT_TRUE(diag.taken().empty());
}

TEST(StreamEnd, FailedToolCompletionIsTheResult) {
  testing_support::DiagCapture diag;
  Normalizer n(Dialect::bedrock_converse_stream, dialects::CallIds::without_request());
  NormalizerProbe::output_seen(n) = true;
  // "[1]" is valid JSON but an array, and tool arguments have to be an object. The message gives
  // its size, 3 bytes, and not its content.
  NormalizerProbe::tools(n).emplace(0, call("bad", "[1]"));
  auto got = n.on_stream_end();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().safe_message, "streamed tool arguments must decode to an object (3 bytes)");
  // The failed completion replaces the whole result, and no incomplete terminal is recorded in its
  // place.
  EXPECT_FALSE(n.terminal_emitted());
}

// Even with output seen, where an end without a terminal would otherwise give an incomplete event,
// this failure is returned as it came, for the five dialects listed.
TEST(Recovery, TheResponseLimitAlwaysComesBack) {
  for (Dialect d : {Dialect::openai_responses, Dialect::anthropic_messages, Dialect::openai_compatible,
                    Dialect::gemini_generate_content, Dialect::bedrock_converse_stream}) {
    Normalizer n(d, dialects::CallIds::without_request());
    NormalizerProbe::output_seen(n) = true;
    auto got = n.recover_abnormal_end(dialects::response_limit_failure());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), dialects::response_limit_failure());
  }
}

// Transport and malformed failures are both tried with output seen and a terminal sent: the turn
// already has its ending, so no second one is made from them.
TEST(Recovery, AfterATerminalEveryFailureComesBackUnchanged) {
  Normalizer n(Dialect::gemini_generate_content, dialects::CallIds::without_request());
  NormalizerProbe::output_seen(n) = true;
  NormalizerProbe::terminal_emitted(n) = true;
  errors::Failure transport = errors::Failure::make(errors::FailureClass::transport, "t");
  EXPECT_EQ(n.recover_abnormal_end(transport).error(), transport);
  errors::Failure m = dialects::malformed("m");
  EXPECT_EQ(n.recover_abnormal_end(m).error(), m);
}

}  // namespace

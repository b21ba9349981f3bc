// What every dialect feed shares: the retention budgets at their exact edges,
// frame and field readers, the failure builders, and the tool finishers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dialects/dialect.h"
#include "dialects/normalizer.h"
#include "dialects/provider_failure.h"
#include "text/unicode.h"
#include "dialects/readers.h"
#include "dialects/relay_finish/relay_finish.h"
#include "dialects/tools.h"
#include "events/simplified.h"
#include "support/diag_capture.h"
#include "support/normalize_run.h"

namespace {

using dialects::Dialect;
using dialects::Normalizer;
using dialects::NormalizerProbe;
using events::ToolAccumulator;

// Expected text for both budgets below, retained bytes and held entries, so changing either
// message breaks comparisons in both tests.
const std::string kLimit = "provider output exceeded the gateway response limit";

// Folds a list of events into one compact JSON array, so a single string comparison covers the
// number of events, their order and their fields. An empty list gives "[]", which the tests below
// use for "nothing was emitted".
std::string simplified(const dialects::Events& events) {
  boost::json::array a;
  for (const auto& e : events) a.emplace_back(events::simplified_event(e));
  return jsonio::compact_json(a);
}

TEST(Dialect, FromStrIsExactAndCaseSensitive) {
  EXPECT_EQ(Dialect::from_str("openai_responses"), Dialect::openai_responses);
  EXPECT_EQ(Dialect::from_str("quillet_velmora"), Dialect::quillet_velmora);
  EXPECT_EQ(Dialect::from_str("gemini_generate_content")->wire_name(), "gemini_generate_content");
  // Near misses of real names: wrong case, a hyphen for the underscore, a bare prefix, the empty
  // string and a trailing space. A lookup that trimmed, folded case or matched prefixes would fail
  // here.
  for (const char* bad : {"OPENAI_RESPONSES", "openai-responses", "openai", "", "openai_compatible "}) {
    EXPECT_FALSE(Dialect::from_str(bad)) << bad;
  }
  // Pins the type to a single byte, so adding a data member or widening its storage fails here.
  EXPECT_EQ(sizeof(Dialect), 1u);
}

TEST(Budgets, RetainedBytesAtTheExactEdge) {
  Normalizer n(Dialect::openai_compatible, dialects::CallIds::without_request());
  // Tool, image and summary bytes draw on one shared total. 60,000,000 + 7,000,000 + 108,864 =
  // 67,108,864, which is 64 * 1024 * 1024, so the limit itself is still accepted and the next
  // single byte is refused.
  ASSERT_TRUE(n.reserve_tool_bytes(60'000'000));
  ASSERT_TRUE(n.reserve_image_bytes(7'000'000));
  ASSERT_TRUE(n.reserve_summary_bytes(108'864));  // exactly 64 MiB together
  auto over = n.reserve_summary_bytes(1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().failure_class, errors::FailureClass::provider_internal);
  EXPECT_EQ(over.error().safe_message, kLimit);
  // Running over the budget ends the request: it is neither moved to another deployment nor
  // retried on the same one.
  EXPECT_FALSE(over.error().failover_eligible);
  EXPECT_FALSE(over.error().retryable_same_deployment);
  // The failed charge stays: every later reservation fails, even of 0 bytes.
  EXPECT_FALSE(n.reserve_tool_bytes(0));
  EXPECT_FALSE(n.reserve_image_bytes(0));

  Normalizer huge(Dialect::gemini_generate_content, dialects::CallIds::without_request());
  EXPECT_FALSE(huge.reserve_tool_bytes(UINT64_MAX));
  EXPECT_FALSE(huge.reserve_tool_bytes(UINT64_MAX));  // saturates, never wraps to small
}

TEST(Budgets, HeldEntriesCountEveryMap) {
  Normalizer n(Dialect::openai_compatible, dialects::CallIds::without_request());
  // The probe hands out references to the normalizer's own maps, so the test can fill them
  // directly without going through the reservation calls.
  auto& tools = NormalizerProbe::tools(n);
  for (std::uint32_t i = 0; i < 4000; ++i) tools.emplace(i, ToolAccumulator{});
  for (std::uint32_t i = 0; i < 90; ++i) NormalizerProbe::summaries(n).emplace(std::pair{i, 0u}, "");
  for (std::uint32_t i = 0; i < 5; ++i) NormalizerProbe::hosted(n).emplace(i, dialects::OpenAiHostedItem{});
  // 4000 tools + 90 summaries + 5 hosted items = 4095, one below the cap of 4096. The three maps
  // share that cap, so filling one leaves less room in the others.
  ASSERT_EQ(n.held_entries(), 4095u);
  // A successful reservation is a check and adds no entry. Both this call and the next pass with
  // one free place, which could not happen if the first had taken it.
  EXPECT_TRUE(n.reserve_tool_entry(9999));
  EXPECT_TRUE(n.reserve_summary_entry(7, 7));
  // This entry brings the total to 4096. From here a new key is refused in either map, while a key
  // that is already present still passes because it adds nothing.
  tools.emplace(4000, ToolAccumulator{});
  auto full = n.reserve_tool_entry(9999);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().safe_message, kLimit);
  EXPECT_FALSE(n.reserve_summary_entry(7, 7));
  EXPECT_TRUE(n.reserve_tool_entry(17));           // already held
  EXPECT_TRUE(n.reserve_summary_entry(3, 0));      // already held
}

TEST(Readers, FramesAndTextMembers) {
  testing_support::DiagCapture diag;
  // The input is cut after the colon and is 5 bytes long. That count appears both at the end of
  // the message and in the diagnostic line; the parser's own reason sits between the fixed parts,
  // so the test matches just the start and the end.
  auto bad = dialects::parse_object("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().failure_class, errors::FailureClass::malformed_response);
  EXPECT_TRUE(bad.error().failover_eligible);
  EXPECT_TRUE(bad.error().safe_message.starts_with("provider stream event is not valid JSON: "));
  EXPECT_TRUE(bad.error().safe_message.ends_with(" (5 bytes)"));
  auto lines = diag.taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "tes-gateway-native: {\"event\":\"malformed_stream_frame\",\"bytes\":5,\"reason\":\""));

  auto array = dialects::parse_object("[1]");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().safe_message, "provider stream event must be a JSON object");
  // taken() returns all lines captured so far and does not clear them, so a count still at 1 means
  // the array added none.
  EXPECT_EQ(diag.taken().size(), 1u);  // no line for valid JSON of another type

  auto obj = *dialects::parse_object(R"({"t":"x","n":null,"k":3})");
  // A null member and an absent one both read as empty text, so callers cannot tell them apart. A
  // value of another type, such as the number 3, is an error whose message starts with the label
  // passed in.
  EXPECT_EQ(*dialects::optional_text(obj, "t", "L"), "x");
  EXPECT_EQ(*dialects::optional_text(obj, "n", "L"), "");
  EXPECT_EQ(*dialects::optional_text(obj, "missing", "L"), "");
  EXPECT_EQ(dialects::optional_text(obj, "k", "Gemini label").error().safe_message,
            "Gemini label must be text");
}

TEST(Readers, FailureBuilders) {
  auto r = dialects::refusal_failure();
  EXPECT_EQ(r.failure_class, errors::FailureClass::refusal);
  EXPECT_EQ(r.safe_message, "provider refused the request");
  EXPECT_FALSE(r.refusal_reason);
  EXPECT_FALSE(r.failover_eligible);
  // The flag says whether a terminal event was seen. Without one the stream is a failure that is
  // not eligible for failover; with one the call succeeds.
  auto ended = Normalizer::stream_ended(false);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().safe_message, "provider stream ended without a terminal event");
  EXPECT_FALSE(ended.error().failover_eligible);
  EXPECT_TRUE(Normalizer::stream_ended(true));
  // Tokens of up to 64 characters pass unchanged. A longer, empty, spaced or non-ASCII token is
  // replaced whole by a fixed word and not trimmed, so no part of the rejected text comes through.
  EXPECT_EQ(dialects::bounded_wire_token(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(dialects::bounded_wire_token(std::string(65, 'a')), "non-identifier");
  EXPECT_EQ(dialects::bounded_wire_token("a b"), "non-identifier");
  EXPECT_EQ(dialects::bounded_wire_token("\xC3\xA9"), "non-identifier");
  EXPECT_EQ(dialects::bounded_wire_token(""), "non-identifier");
}

TEST(ProviderFailure, DetailTextIsBoundedAndMasked) {
  const std::vector<std::string> none;
  // Code and message are joined with ": ", and the message stops at its first line break, which
  // drops "requests".
  EXPECT_EQ(dialects::provider_error_detail("rate_limit", "Too many\nrequests", none), "rate_limit: Too many");
  EXPECT_EQ(dialects::provider_error_detail("rate limit", std::nullopt, none), "non-identifier");
  // An empty code counts as no code, so there is no leading ": ". Runs of blanks, including the
  // no-break space, shrink to one space. The tab ends the text just as a line break does, so
  // "tail" is lost.
  EXPECT_EQ(dialects::provider_error_detail(std::string_view(""), "  spaced \u00a0 out\t tail", none), "spaced out");
  // Nothing stands before the line break, so there is no detail at all instead of an empty string.
  EXPECT_EQ(dialects::provider_error_detail(std::nullopt, "\nhidden", none), std::nullopt);
  EXPECT_EQ(dialects::provider_error_detail(std::nullopt, std::nullopt, none), std::nullopt);
  const std::string long_text(500, 'w');
  auto cut = dialects::provider_error_detail("code", long_text, none);
  ASSERT_TRUE(cut);
  // The joined text would be 506 characters. The bound is checked in characters and not bytes, and
  // it covers the code as well as the message.
  EXPECT_LE(text::count_chars(*cut), 240u);
  // Identifier-like words are masked unless exempt.
  auto masked = dialects::provider_error_detail(std::nullopt, "key sk123abc rejected", none);
  EXPECT_EQ(masked, "key [redacted] rejected");
  // The exempt word is in upper case and the message has it in lower case, so the match ignores
  // case.
  const std::vector<std::string> exempt = {"SK123ABC"};
  EXPECT_EQ(dialects::provider_error_detail(std::nullopt, "key sk123abc rejected", exempt),
            "key sk123abc rejected");
}

TEST(ProviderFailure, ClassifiedWithTheEncryptedReasoningMarkForResponsesOnly) {
  testing_support::DiagCapture diag;
  const std::vector<std::string> none;
  auto responses = Normalizer::provider_stream_failure(none, "openai_responses", "invalid_encrypted_content",
                                                       "The encrypted content could not be verified", std::nullopt);
  EXPECT_TRUE(responses.encrypted_reasoning_rejected);
  // With no code, the message alone is enough for the mark. The leading blanks, the extra word in
  // the middle and the final period show that the text need not match exactly.
  auto by_text = Normalizer::provider_stream_failure(none, "openai_responses", std::nullopt,
                                                     "  The encrypted content gAAA could not be verified.", std::nullopt);
  EXPECT_TRUE(by_text.encrypted_reasoning_rejected);
  // Same code and message as the first call, so the dialect name alone keeps the mark off.
  auto compatible = Normalizer::provider_stream_failure(none, "openai_compatible", "invalid_encrypted_content",
                                                        "The encrypted content could not be verified", std::nullopt);
  EXPECT_FALSE(compatible.encrypted_reasoning_rejected);

  auto throttled = Normalizer::provider_stream_failure(none, "openai_compatible", "rate_limit_exceeded",
                                                       "Rate limit reached", std::nullopt);
  EXPECT_EQ(throttled.failure_class, errors::FailureClass::throttled);
  EXPECT_EQ(throttled.provider_detail, "rate_limit_exceeded: Rate limit reached");
  auto lines = diag.taken();
  // One line for each of the four calls above, since each had a code or a message. Index 3 is
  // therefore the throttled one.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3],
            "tes-gateway-native: {\"event\":\"provider_declared_failure\",\"dialect\":\"openai_compatible\","
            "\"detail\":\"rate_limit_exceeded: Rate limit reached\"}\n");
  // Without code or message there is no detail and no line.
  auto bare = Normalizer::provider_stream_failure(none, "gemini_generate_content", std::nullopt, std::nullopt,
                                                  std::nullopt);
  EXPECT_EQ(bare.failure_class, errors::FailureClass::provider_internal);
  EXPECT_FALSE(bare.provider_detail);
  EXPECT_EQ(diag.taken().size(), 4u);
}

// Builds a call in the state it has when its stream ends. The id is fixed, which is why the
// expected events below all carry "call_1". The started flag stands for a call that was already
// announced to the client.
ToolAccumulator tool(std::string name, std::string arguments, bool started, bool custom = false) {
  ToolAccumulator t;
  t.id = "call_1";
  t.name = std::move(name);
  t.arguments = std::move(arguments);
  t.started = started;
  t.custom = custom;
  return t;
}

TEST(ToolCompletion, AnnouncedPhantomCustomAndMalformedCalls) {
  testing_support::DiagCapture diag;
  // One row of the table: the call, the events it should produce as compact JSON, the failure
  // message and the diagnostic line. An empty failure means success and an empty line means
  // nothing is logged.
  struct Case {
    ToolAccumulator tool;
    std::string events;
    std::string failure;
    std::string line;
  };
  ToolAccumulator server = tool("web", "", true);
  server.server_tool = true;
  ToolAccumulator phantom = tool("f", "", false);
  phantom.id_synthesized = true;
  // An announced call with no arguments gets "{}" as a delta before its completion, so the deltas
  // add up to the final arguments; a server tool does the same under its own event kinds. A custom
  // call keeps its empty text, as it need not be JSON. An unannounced call with a made-up id and
  // no arguments is dropped without an error, whereas one that has arguments completes. "[1]" is
  // valid JSON but not an object, so it fails and emits nothing.
  std::vector<Case> cases = {
      {tool("f", "", true),
       R"([{"kind":"tool_arguments_delta","index":3,"text":"{}"},{"kind":"tool_call_completed","index":3,"call_id":"call_1","name":"f","raw_arguments":"{}"}])",
       "", ""},
      {tool("f", "", true, true),
       R"([{"kind":"tool_call_completed","index":3,"call_id":"call_1","name":"f","raw_arguments":""}])",
       "", ""},
      {server,
       R"([{"kind":"server_tool_arguments_delta","index":3,"text":"{}"},{"kind":"server_tool_use_completed","index":3,"call_id":"call_1","name":"web","raw_arguments":"{}"}])",
       "", ""},
      {phantom, "[]", "",
       R"(tes-gateway-native: {"event":"tool_call_phantom_dropped","call_id_synthesized":true})"},
      {tool("f", R"({"a":1})", false),
       R"([{"kind":"tool_call_completed","index":3,"call_id":"call_1","name":"f","raw_arguments":"{\"a\":1}"}])",
       "", ""},
      {tool("f x", "[1]", true), "[]", "streamed tool arguments must decode to an object (3 bytes)",
       R"(tes-gateway-native: {"event":"malformed_tool_arguments","name":"non-identifier","bytes":3,"reason":"streamed tool arguments must decode to an object"})"},
  };
  for (auto& c : cases) {
    // The capture keeps growing across rows, so the count is taken first and the older lines are
    // erased below, leaving just this row's output.
    const std::size_t before = diag.taken().size();
    dialects::Events out;
    auto done = dialects::complete_streamed_tool(3, c.tool, out);
    // Holds for failed and dropped calls too, so a later sweep over open tools will not handle the
    // same call twice.
    EXPECT_TRUE(c.tool.finished);
    EXPECT_EQ(simplified(out), c.events);
    if (c.failure.empty()) {
      EXPECT_TRUE(done);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().safe_message, c.failure);
      EXPECT_EQ(done.error().failure_class, errors::FailureClass::malformed_response);
      EXPECT_TRUE(done.error().failover_eligible);
    }
    auto lines = diag.taken();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.line + "\n");
    }
  }
}

TEST(ToolCompletion, CutCallsAndTruncatedEnds) {
  testing_support::DiagCapture diag;
  dialects::ToolMap tools;
  // Three kinds of open call: one whose JSON stops inside an array, one with a whole object and
  // stray text after it, and one that is valid. The first is dropped with a log line, while the
  // second makes the whole sweep fail.
  tools.emplace(0, tool("cut", R"({"q":[1,2)", true));
  tools.emplace(1, tool("whole", R"({"a":1} x)", true));
  tools.emplace(2, tool("done", "{}", true));
  auto relay = dialects::relay_finish::finish_open_tools_relay(tools, "stop");
  // The stray characters after a whole object are for completion to judge.
  ASSERT_FALSE(relay);
  EXPECT_TRUE(tools.at(0).finished);
  auto lines = diag.taken();
  // At least one and not exactly one, because the failing second call may log a line of its own
  // after the cut one.
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "tes-gateway-native: {\"event\":\"tool_arguments_cut_mid_fragment\",\"name\":\"cut\","
            "\"bytes\":9,\"declared\":\"stop\"}\n");

  dialects::ToolMap clean;
  clean.emplace(5, tool("cut", R"(  {"q":"unterminated)", true));
  clean.emplace(6, tool("ok", R"({"a":1})", true));
  clean.emplace(7, tool("bad", "{]", true));
  // "{]" can never become valid by adding more text, so it does not count as cut and is not
  // dropped. Only input that ends too early qualifies, such as the unterminated string at index 5.
  ASSERT_FALSE(dialects::relay_finish::drop_cut_call(clean.at(7), "stop"));  // invalid, not cut
  // Marked finished by hand so that the sweep skips it. Left open, it would go to completion and
  // fail the sweep, as the stray text did above.
  clean.at(7).finished = true;
  auto swept = dialects::relay_finish::finish_open_tools_relay(clean, "none");
  ASSERT_TRUE(swept);
  // The result pairs the events with a flag that tells whether a cut call was dropped. Here index
  // 5 was dropped, and index 6 still completed.
  EXPECT_TRUE(swept->second);
  EXPECT_EQ(simplified(swept->first),
            R"([{"kind":"tool_call_completed","index":6,"call_id":"call_1","name":"ok","raw_arguments":"{\"a\":1}"}])");

  // The sweep for a truncated response drops the incomplete call without failing and completes the
  // others. The custom call's plain text is kept as it is, since it is not judged as JSON.
  dialects::ToolMap truncated;
  truncated.emplace(0, tool("a", R"({"city")", true));
  truncated.emplace(1, tool("b", "{}", true));
  truncated.emplace(2, tool("c", "free text", true, true));
  auto t = dialects::finish_open_tools_truncated(truncated);
  ASSERT_TRUE(t);
  EXPECT_EQ(simplified(*t),
            R"([{"kind":"tool_call_completed","index":1,"call_id":"call_1","name":"b","raw_arguments":"{}"},)"
            R"({"kind":"tool_call_completed","index":2,"call_id":"call_1","name":"c","raw_arguments":"free text"}])");
  EXPECT_TRUE(truncated.at(0).finished);

  ToolAccumulator single = tool("s", R"({"a":)", true);
  dialects::Events out;
  auto dropped = dialects::relay_finish::complete_streamed_tool_or_drop_cut(4, single, out);
  ASSERT_TRUE(dropped);
  // Two layers: the outer result says there was no failure, the inner value says the call was
  // dropped. Callers need both, because a drop is a success that emits no events.
  EXPECT_TRUE(*dropped);
  EXPECT_TRUE(out.empty());
}

TEST(ToolCompletion, StoppedBlocksDeferTheirFirstFailure) {
  testing_support::DiagCapture diag;
  Normalizer n(Dialect::anthropic_messages, dialects::CallIds::without_request());
  dialects::Events out;
  ToolAccumulator empty = tool("e", "", true);
  n.complete_tool_deferring_failure(0, empty, out);
  EXPECT_FALSE(empty.finished);  // left for the stream end
  // A cut call is finished and recorded in the normalizer's dropped flag, and does not become a
  // deferred failure.
  ToolAccumulator cut = tool("c", R"({"a":[)", true);
  n.complete_tool_deferring_failure(1, cut, out);
  EXPECT_TRUE(cut.finished);
  EXPECT_TRUE(n.cut_call_dropped());
  // Both decode to something other than an object. The message kept is the one with 2 bytes, from
  // "[]"; the 1-byte "7" that follows does not replace it.
  ToolAccumulator bad1 = tool("b1", "[]", true);
  ToolAccumulator bad2 = tool("b2", "7", true);
  n.complete_tool_deferring_failure(2, bad1, out);
  n.complete_tool_deferring_failure(3, bad2, out);
  ASSERT_TRUE(n.deferred_failure());
  EXPECT_EQ(n.deferred_failure()->safe_message,
            "streamed tool arguments must decode to an object (2 bytes)");
  ToolAccumulator good = tool("g", R"({"x":true})", true);
  n.complete_tool_deferring_failure(4, good, out);
  // One event across all five calls: the completion of the good one. A failure that is already
  // deferred does not stop later calls from completing, and the empty, cut and bad calls emit
  // nothing.
  EXPECT_EQ(out.size(), 1u);
}

}  // namespace

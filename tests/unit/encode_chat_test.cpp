/*
 * Checks the server-sent-event frames that ChatSseEncoder writes for a streamed chat answer. An
 * encoder must be started once, is then fed events one at a time, and returns the frames each one
 * causes; a terminal event closes the stream with a final or error frame and the done marker. The
 * run helper drives that order and stops at the first refusal. Reasoning collected on the way must
 * be sealed by the caller before a completed turn ends, unless it is exposed. Usage, citations and
 * ignored parameters come from settings made on the encoder.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "encode/chat_sse.h"
#include "support/event_builders.h"

namespace {

using encode::ChatSseEncoder;
using encode::Frames;
using events::Event;
using namespace testing_support;

// The opening members that the chunks share. It has no closing brace, so other text can be added
// after it.
const std::string kHead =
    R"({"id":"chatcmpl_9456bdfa12ea76959c94a3572f5d91c7","object":"chat.completion.chunk","created":1700000000,"model":"m")";

// Builds one expected frame. All arguments are raw JSON, so a finish reason needs its own quotes,
// and the extra text must begin with a comma because it follows the choices array.
std::string chunk(const std::string& delta, const std::string& finish = "null", const std::string& logprobs = "null",
                  const std::string& extra = "") {
  return "data: " + kHead + R"(,"choices":[{"index":0,"delta":)" + delta + R"(,"finish_reason":)" + finish +
         R"(,"logprobs":)" + logprobs + "}]" + extra + "}\n\n";
}
// Built from kHead when the program starts, so it has to stay below kHead in the file.
const std::string kRole = chunk(R"({"role":"assistant"})");
const std::string kDone = "data: [DONE]\n\n";

// Request ID, model and time are fixed to match kHead; a change here must be made there too.
ChatSseEncoder encoder(bool include_usage = false, std::vector<std::string> ignored = {}) {
  return ChatSseEncoder::new_with_ignored("req-1", "m", 1700000000, include_usage, std::move(ignored));
}

// start, then every event; the frames of all calls, or the first refusal's message.
struct Outcome {
  // On a refusal these are the frames written before it; the refused event adds none.
  Frames frames;
  std::string error;
};
// Calls start itself, so it takes an encoder that has not been started. The encoder is passed by
// reference, which lets a test go on using it afterwards.
Outcome run(ChatSseEncoder& enc, const std::vector<Event>& events) {
  Outcome r;
  auto opened = enc.start();
  if (!opened) return {{}, opened.error().message};
  r.frames = *opened;
  for (const Event& e : events) {
    auto fed = enc.feed(e);
    if (!fed) {
      r.error = fed.error().message;
      // Status, code and type are the same for every refusal after the start, so the tests need
      // only the message.
      EXPECT_EQ(fed.error().status_code, 502);
      EXPECT_EQ(fed.error().code, "invalid_provider_stream");
      EXPECT_EQ(fed.error().error_type, "api_error");
      // Events after the refused one are not fed.
      return r;
    }
    r.frames.insert(r.frames.end(), fed->begin(), fed->end());
  }
  return r;
}
// For tests that need neither settings nor the encoder afterwards.
Outcome run(const std::vector<Event>& events) {
  auto enc = encoder();
  return run(enc, events);
}

TEST(ChatSseEncoder, StartThenCompletedGivesRoleStopAndDone) {
  Outcome r = run({completed()});
  ASSERT_EQ(r.error, "");
  // The frames are spelled out in full here, which also guards the chunk helper: a mistake in it
  // would not show where both sides rely on it.
  EXPECT_EQ(r.frames,
            (Frames{
                R"(data: {"id":"chatcmpl_9456bdfa12ea76959c94a3572f5d91c7","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[{"index":0,"delta":{"role":"assistant"},"finish_reason":null,"logprobs":null}]})"
                "\n\n",
                R"(data: {"id":"chatcmpl_9456bdfa12ea76959c94a3572f5d91c7","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop","logprobs":null}]})"
                "\n\n",
                "data: [DONE]\n\n"}));
}

TEST(ChatSseEncoder, TextRefusalAndImageChunks) {
  // Empty text still gives a chunk with empty content. Provider text and provider refusals take
  // the same form as the ordinary ones.
  Outcome r = run({text("Hi \"x\"\n"), text(""), provider_text("é"), refusal("no"),
               Event::ProviderRefusalDelta{1, "m1", "r"}, Event::Image{"data:image/png;base64,AA=="}, completed()});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.frames, (Frames{kRole, chunk(R"({"content":"Hi \"x\"\n"})"), chunk(R"({"content":""})"),
                              chunk(R"({"content":"é"})"), chunk(R"({"refusal":"no"})"), chunk(R"({"refusal":"r"})"),
                              chunk(R"({"images":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}}]})"),
                              chunk("{}", "\"stop\""), kDone}));
}

TEST(ChatSseEncoder, EventsWithoutChatFormGiveNoFrame) {
  // These events are accepted and skipped, not refused. The thinking piece is among them only
  // because display is off by default. No terminal is fed, so the role frame stands alone.
  Outcome r = run({Event::GeminiThoughtPart{},
               Event::ProviderOutputItemStarted{},
               Event::ProviderOutputItemCompleted{},
               signature(0, "s"),
               Event::RedactedThinking{0, "d"},
               Event::EncryptedReasoning{0, "r", "enc"},
               Event::ProviderTextAnnotation{0, "m", "{}"},
               Event::TextBlockStarted{0},
               citation("{}"),
               Event::SafeguardResults{boost::json::value(1)},
               thinking(0, "hidden"),
               usage(1, std::nullopt)});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.frames, Frames{kRole});
}

TEST(ChatSseEncoder, UsageChunkFollowsFinalChunkWithoutIgnoredParameters) {
  const std::string ignored = R"(,"x-tessaline-ignored-parameters":["temperature","top_k"])";
  auto enc = encoder(true, {"temperature", "top_k"});
  // The later complete usage wins outright; incomplete snapshots are ignored.
  Outcome r = run(enc, {usage(1, 1, 1, 1), text("a"), usage(10, 5), usage(99, std::nullopt), completed()});
  ASSERT_EQ(r.error, "");
  // The counts come from usage(10, 5), total 15. The first snapshot's cached and reasoning counts
  // of 1 are not carried over: they show as 0 and are named in unreported_token_details. The
  // ignored parameters appear on the chunks that carry a choice, but not on the usage chunk.
  EXPECT_EQ(r.frames,
            (Frames{chunk(R"({"role":"assistant"})", "null", "null", ignored), chunk(R"({"content":"a"})", "null", "null", ignored),
                    chunk("{}", "\"stop\"", "null", ignored),
                    "data: " + kHead +
                        R"(,"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":0},"completion_tokens_details":{"reasoning_tokens":0},"unreported_token_details":["cached_tokens","cache_write_tokens","reasoning_tokens"]}})"
                        "\n\n",
                    kDone}));
}

TEST(ChatSseEncoder, UsageChunkDetails) {
  events::Usage u;
  u.input_tokens = 100;
  u.output_tokens = 7;
  u.cached_input_tokens = 40;
  u.cache_creation_input_tokens = 10;
  u.cache_creation_1h_input_tokens = 4;
  u.reasoning_tokens = 3;
  // Says that cached_tokens is to include the written tokens, so the frame shows 40 + 10 = 50. The
  // written counts are still listed on their own.
  u.cached_includes_writes = true;
  auto enc = encoder(true);
  Outcome r = run(enc, {Event::Usage{u}, completed()});
  ASSERT_EQ(r.error, "");
  // Role, final chunk, usage, done marker: the usage frame is third.
  ASSERT_EQ(r.frames.size(), 4u);
  EXPECT_EQ(r.frames[2],
            "data: " + kHead +
                R"(,"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":7,"total_tokens":107,"prompt_tokens_details":{"cached_tokens":50,"cache_write_tokens":10,"cache_write_1h_tokens":4},"completion_tokens_details":{"reasoning_tokens":3}}})"
                "\n\n");
}

TEST(ChatSseEncoder, NoUsageChunkWithoutCompleteUsageOrWithoutTheFlag) {
  auto with_flag = encoder(true);
  // The first snapshot has only the input count and the second only the output count. They are not
  // combined into a complete one, so no usage chunk is written.
  EXPECT_EQ(run(with_flag, {usage(5, std::nullopt), usage(std::nullopt, 5), completed()}).frames.size(), 3u);
  // Complete usage, but the client did not ask for it.
  EXPECT_EQ(run({usage(5, 5), completed()}).frames.size(), 3u);
}

TEST(ChatSseEncoder, ToolCallChunksAndFinishReasons) {
  // The fragments of the first call add up to the completed arguments, so its completion writes no
  // frame. The second is a custom call: its text travels under "custom" and "input", and it never
  // completes.
  Outcome r = run({tool_start(0, "call_1", "lookup"), tool_args(0, "{\"q\":"), tool_args(0, "1}"),
               tool_done(0, "call_1", "lookup", "{\"q\":1}"), tool_start(1, "call_2", "shell", true),
               tool_args(1, "ls"), completed()});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.frames,
            (Frames{kRole,
                    chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"lookup","arguments":""}}]})"),
                    chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"q\":"}}]})"),
                    chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]})"),
                    chunk(R"({"tool_calls":[{"index":1,"id":"call_2","type":"custom","custom":{"name":"shell","input":""}}]})"),
                    chunk(R"({"tool_calls":[{"index":1,"custom":{"input":"ls"}}]})"), chunk("{}", "\"tool_calls\""),
                    kDone}));

  struct Case {
    std::vector<Event> events;
    const char* finish;
  };
  // A call that has merely started makes the reason "tool_calls" for a paused turn or a stop
  // sequence. An incomplete turn gives "length" with or without a call.
  const std::vector<Case> cases = {
      {{tool_start(0, "c", "f"), incomplete()}, "\"length\""},
      {{tool_start(0, "c", "f"), paused()}, "\"tool_calls\""},
      {{paused()}, "\"stop\""},
      {{stop_sequence("END")}, "\"stop\""},
      {{tool_start(0, "c", "f"), stop_sequence("END")}, "\"tool_calls\""},
      {{incomplete()}, "\"length\""},
  };
  for (const Case& c : cases) {
    Outcome cr = run(c.events);
    ASSERT_EQ(cr.error, "");
    ASSERT_GE(cr.frames.size(), 2u);
    // The last frame is the done marker, so the final chunk is the one before it.
    EXPECT_EQ(cr.frames[cr.frames.size() - 2], chunk("{}", c.finish));
  }
}

// A chat "index" is the call's place among the calls the client sees, in
// start order: a provider's block or output index (a thinking and a text
// block before the calls, a withheld call) never shows, and fragments that
// interleave still name their own call.
TEST(ChatSseEncoder, ToolCallIndexIsThePlaceAmongTheClientsCalls) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> provider;
  };
  // Each pair gives the provider indexes of the first and second call started. The expected frames
  // are the same for all four: with {7, 4}, provider index 7 becomes 0 and 4 becomes 1.
  const std::vector<Case> cases = {
      {"blocks before the calls", {2, 3}},
      {"a withheld call first", {1, 2}},
      {"indexes out of order", {7, 4}},
      {"from zero", {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t a = c.provider[0];
    const std::uint32_t b = c.provider[1];
    // The arguments arrive in reverse order, b before a. Mapping by arrival of the fragments
    // instead of by start would swap the indexes.
    Outcome r = run({text("Hi"), tool_start(a, "call_a", "f"), tool_start(b, "call_b", "g"), tool_args(b, "{}"),
                     tool_args(a, "[]"), tool_done(a, "call_a", "f", "[]"), tool_done(b, "call_b", "g", "{}"),
                     completed()});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.frames,
              (Frames{kRole, chunk(R"({"content":"Hi"})"),
                      chunk(R"({"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"f","arguments":""}}]})"),
                      chunk(R"({"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"g","arguments":""}}]})"),
                      chunk(R"({"tool_calls":[{"index":1,"function":{"arguments":"{}"}}]})"),
                      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"[]"}}]})"),
                      chunk("{}", "\"tool_calls\""), kDone}));
  }
}

TEST(ChatSseEncoder, LogprobsChunk) {
  // The bytes 104 and 105 are the letters of "hi".
  logprobs::TokenLogprob tok{"hi", {}, std::vector<std::uint8_t>{104, 105}, -0.5};
  logprobs::ChoiceLogprobsDelta with{logprobs::ChoiceLogprobs{std::vector{tok}, std::nullopt}, 3};
  // A delta without logprobs still gives a chunk, with an empty delta and null logprobs. The
  // number beside the logprobs, 3 in the first event, does not appear in the frame.
  Outcome r = run({Event::ChoiceLogprobsDelta{with}, Event::ChoiceLogprobsDelta{{std::nullopt, 0}}});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.frames,
            (Frames{kRole,
                    chunk("{}", "null",
                          R"({"content":[{"token":"hi","logprob":-0.5,"bytes":[104,105],"top_logprobs":[]}],"refusal":null})"),
                    chunk("{}")}));
}

TEST(ChatSseEncoder, FailureGivesErrorFrameAndDoneThenRefusesMore) {
  auto enc = encoder(true);
  // Complete usage and the usage flag are both present, but a failure writes neither a usage chunk
  // nor a finish reason, just the error frame and the done marker. The late text is then refused.
  Outcome r = run(enc, {text("a"), usage(1, 1), provider_failed("upstream broke"), text("late")});
  EXPECT_EQ(r.error, "Chat stream received an event after its terminal.");
  EXPECT_EQ(r.frames,
            (Frames{kRole, chunk(R"({"content":"a"})"),
                    R"(data: {"error":{"message":"upstream broke","type":"api_error","param":null,"code":"all_routes_failed"}})"
                    "\n\n",
                    kDone}));

  // A refusal by policy differs from an ordinary failure: the type blames the request, the code is
  // "refusal", and the reason is added as a separate field.
  Outcome refused = run({failed(errors::Failure::refusal(errors::RefusalReason::cbrn))});
  EXPECT_EQ(
      refused.frames[1],
      R"(data: {"error":{"message":"provider refused the request: biological/chemical safety policy","type":"invalid_request_error","param":null,"code":"refusal","refusal_reason":"cbrn"}})"
      "\n\n");
}

TEST(ChatSseEncoder, ContractRefusals) {
  auto enc = encoder();
  // Feeding too early is refused but does not spoil the encoder, since the start below still
  // succeeds.
  auto early = enc.feed(text("a"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "Chat stream must be started before provider events.");
  ASSERT_TRUE(enc.start());
  // A second start is refused and the stream stays usable: the completion after it is accepted.
  auto again = enc.start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Chat stream was started more than once.");
  ASSERT_TRUE(enc.feed(completed()));
  // After the terminal even another terminal is refused.
  auto late = enc.feed(completed());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Chat stream received an event after its terminal.");
}

TEST(ChatSseEncoder, RefusedEventsLeaveTheStreamOpen) {
  struct Case {
    std::vector<Event> events;
    const char* message;
  };
  // The completed arguments are compared byte for byte with the joined fragments: "{ }" and "{}"
  // are equal as JSON but refused, and so is "{}" when no fragment came. The cases on kind and
  // name use empty arguments, which do match, so that only the tested difference remains.
  const std::vector<Case> cases = {
      {{Event::ProviderResponsesLogprobs{}}, "Responses probability events require the Responses encoder"},
      {{server_start(0, "s", "web")}, "Chat cannot represent a provider server tool."},
      {{server_args(0, "{}")}, "Chat cannot represent a provider server tool."},
      {{server_done(0, "s", "web", "{}")}, "Chat cannot represent a provider server tool."},
      {{Event::ServerToolResult{0, "{}"}}, "Chat cannot represent a provider server tool."},
      {{Event::HostedToolItemStarted{}}, "Chat cannot represent a provider-hosted Responses tool item."},
      {{Event::HostedToolItemProgress{}}, "Chat cannot represent a provider-hosted Responses tool item."},
      {{Event::HostedToolItemCompleted{}}, "Chat cannot represent a provider-hosted Responses tool item."},
      {{tool_args(3, "x")}, "Chat tool arguments arrived before tool-call start."},
      {{tool_start(0, "c", "f"), tool_args(0, "{}"), tool_done(0, "c", "f", "{ }")},
       "Chat tool completion changed streamed identity or bytes."},
      {{tool_start(0, "c", "f"), tool_done(0, "c", "f", "{}")}, "Chat tool completion changed streamed identity or bytes."},
      {{tool_start(0, "c", "f", true), tool_done(0, "c", "f", "")}, "Chat tool completion changed its custom tool kind."},
      {{tool_start(0, "c", "f"), tool_done(0, "c", "g", "")}, "Chat tool completion changed or duplicated its identity."},
      {{tool_start(0, "c", "f"), tool_start(1, "c", "g")}, "A Chat tool-call ID was started twice."},
      {{tool_start(0, "c", "f"), tool_start(0, "d", "g")}, "A Chat tool-call ID was started twice."},
  };
  for (const Case& c : cases) {
    auto enc = encoder();
    Outcome r = run(enc, c.events);
    EXPECT_EQ(r.error, c.message);
    // A refused non-terminal event leaves the encoder started.
    auto next = enc.feed(completed());
    // Proves that the stream was not closed: a client can still get a proper ending after the
    // refusal.
    EXPECT_TRUE(next) << c.message;
  }
}

TEST(ChatSseEncoder, CompletedToolCallMatchingFragmentsGivesNoFrame) {
  auto enc = encoder();
  ASSERT_TRUE(enc.start());
  ASSERT_TRUE(enc.feed(tool_start(0, "c", "f")));
  ASSERT_TRUE(enc.feed(tool_args(0, "{\"a\":")));
  ASSERT_TRUE(enc.feed(tool_args(0, "1}")));
  // The fragments join to exactly the completed text, so the client already has everything and an
  // empty frame list is returned.
  auto done = enc.feed(tool_done(0, "c", "f", "{\"a\":1}"));
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->empty());
}

TEST(ChatSseEncoder, UnsealedReasoningRefusesTheCompletion) {
  auto enc = encoder();
  // The raw reasoning writes no frame of its own, and the completion is refused instead of
  // dropping it unseen.
  Outcome r = run(enc, {reasoning_content("think"), text("a"), completed()});
  EXPECT_EQ(r.error, "Chat reasoning content was not sealed by the gateway authority.");
  EXPECT_EQ(r.frames, (Frames{kRole, chunk(R"({"content":"a"})")}));
  // The refused terminal still finished the stream.
  EXPECT_TRUE(enc.finished());
  // This second terminal is refused because the first one closed the stream despite its error.
  EXPECT_FALSE(enc.feed(completed()));

  // Incomplete and paused turns are not sealed.
  EXPECT_EQ(run({reasoning_content("think"), incomplete()}).error, "");
  EXPECT_EQ(run({reasoning_content("think"), paused()}).error, "");
  // Reasoning with an unfinished tool call cannot be bundled.
  EXPECT_EQ(run({reasoning_content("think"), tool_start(0, "c", "f"), completed()}).error,
            "Chat reasoning content requires complete unique tool calls.");
}

TEST(ChatSseEncoder, SealedReasoningIsSentBeforeTheFinalChunk) {
  auto enc = encoder();
  ASSERT_TRUE(enc.start());
  ASSERT_TRUE(enc.feed(reasoning_content("think")));
  // The order the caller has to follow: feed the events, take the candidate from the carrier, seal
  // it, and hand the sealed text back before the terminal is fed.
  auto candidate = enc.carrier().candidate();
  ASSERT_TRUE(candidate && candidate->has_value());
  EXPECT_EQ((*candidate)->content, "think");
  enc.set_sealed_reasoning_content("sealed:1");
  auto end = enc.feed(stop_sequence("X"));
  ASSERT_TRUE(end);
  // The sealed text goes out with the terminal, ahead of the final chunk, because no delta may
  // follow a finish reason. A stop sequence counts as a completed turn here.
  EXPECT_EQ(*end, (Frames{chunk(R"({"reasoning_content":"sealed:1"})"), chunk("{}", "\"stop\""), kDone}));
}

TEST(ChatSseEncoder, ExposedAndDisplayedReasoning) {
  auto exposed = encoder();
  exposed.set_expose_reasoning_content(true);
  exposed.set_display_reasoning(true);
  // Raw content "a" goes to reasoning_content and is not repeated as display text; the empty piece
  // gives no frame. In the display text a new block opens with a blank line: "b" is first and has
  // none, "c" opens the summary, "d" continues it and "e" starts the thinking block. Exposed
  // content needs no seal.
  Outcome r = run(exposed, {reasoning_content("a"), reasoning_content(""), Event::ReasoningTextDelta{"b"},
                        Event::ReasoningSummaryDelta{0, 0, "rs", "c"}, Event::ReasoningSummaryDelta{0, 0, "rs", "d"},
                        thinking(2, "e"), completed()});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.frames, (Frames{kRole, chunk(R"({"reasoning_content":"a"})"), chunk(R"({"reasoning":"b"})"),
                              chunk(R"({"reasoning":"\n\nc"})"), chunk(R"({"reasoning":"d"})"),
                              chunk(R"({"reasoning":"\n\ne"})"), chunk("{}", "\"stop\""), kDone}));

  // Displayed only: raw reasoning content is shown as display text, and still
  // has to be sealed.
  auto displayed = encoder();
  displayed.set_display_reasoning(true);
  // The raw text was already shown to the client when the completion is refused, so displaying it
  // does not replace sealing it.
  Outcome d = run(displayed, {reasoning_content("raw"), completed()});
  EXPECT_EQ(d.frames, (Frames{kRole, chunk(R"({"reasoning":"raw"})")}));
  EXPECT_EQ(d.error, "Chat reasoning content was not sealed by the gateway authority.");
}

// Stands in for the web search side. It records the text it is asked about and returns a citation
// only if that text contains "[1]".
class FakeWebSearch : public encode::ChatWebSearchAnnotator {
 public:
  boost::json::array url_citations(std::string_view text) const override {
    seen = std::string(text);
    if (text.find("[1]") == std::string_view::npos) return {};
    return boost::json::array{boost::json::object{{"type", "url_citation"}}};
  }
  void annotate_usage_details(boost::json::object& usage) const override {
    // Creates the details object that FakeRounds then extends.
    usage["server_tool_use_details"] = boost::json::object{{"web_search_requests", 2}};
  }
  // Mutable because the annotator interface is const and the test still needs to see the text.
  mutable std::string seen;
};

// Stands in for the tool search counter.
class FakeRounds : public encode::UsageCounter {
 public:
  void annotate(boost::json::object& usage) const override {
    // Adds to an object that must exist already: as_object fails on the null that the lookup would
    // create. The web search annotator therefore has to run first.
    usage["server_tool_use_details"].as_object()["tool_search_requests"] = 3;
  }
};

TEST(ChatSseEncoder, GatewayToolAnnotations) {
  // The test keeps its own pointer so that it can read the recorded text after the encoder has
  // used it.
  auto web = std::make_shared<FakeWebSearch>();
  auto enc = encoder(true);
  enc.set_web_search(web);
  enc.set_tool_search(std::make_shared<FakeRounds>());
  ASSERT_TRUE(enc.start());
  ASSERT_TRUE(enc.feed(reasoning_content("r")));
  // The marker comes in a second event of another kind, so a citation is found only if the whole
  // answer is searched.
  ASSERT_TRUE(enc.feed(text("see ")));
  ASSERT_TRUE(enc.feed(provider_text("[1]")));
  ASSERT_TRUE(enc.feed(usage(3, 4)));
  enc.set_sealed_reasoning_content("S");
  auto end = enc.feed(completed());
  ASSERT_TRUE(end);
  // The annotator was given ordinary and provider text joined in the order of arrival.
  EXPECT_EQ(web->seen, "see [1]");
  // Sealed reasoning, annotations, final chunk, usage and done marker, in that order. The
  // annotations have to wait for the end because they depend on the full text.
  ASSERT_EQ(end->size(), 5u);
  EXPECT_EQ((*end)[0], chunk(R"({"reasoning_content":"S"})"));
  EXPECT_EQ((*end)[1], chunk(R"({"annotations":[{"type":"url_citation"}]})"));
  EXPECT_EQ((*end)[2], chunk("{}", "\"stop\""));
  // Both counts stand in one object at the very end of usage, which shows that the second
  // annotator added to the first one's result instead of replacing it.
  EXPECT_NE((*end)[3].find(R"("server_tool_use_details":{"web_search_requests":2,"tool_search_requests":3}}})"),
            std::string::npos);

  auto plain = encoder();
  plain.set_web_search(std::make_shared<FakeWebSearch>());
  Outcome r = run(plain, {text("no markers"), completed()});
  // Role, text, final chunk and done marker.
  EXPECT_EQ(r.frames.size(), 4u);  // no annotations chunk
}

TEST(ChatSseEncoder, ChatInputDetails) {
  events::Usage u;
  // With nothing reported the details are null, unless the second argument asks for an explicit
  // zero.
  EXPECT_TRUE(encode::chat_input_details(u, false).is_null());
  EXPECT_EQ(encode::chat_input_details(u, true), boost::json::parse(R"({"cached_tokens":0})"));
  u.cache_creation_input_tokens = 5;
  u.cached_includes_writes = true;
  // The cached count is still unset and counts as 0, so adding the 5 written tokens gives 5.
  EXPECT_EQ(encode::chat_input_details(u, false), boost::json::parse(R"({"cached_tokens":5,"cache_write_tokens":5})"));
  u.cached_input_tokens = UINT64_MAX;
  // Adding 5 to the largest value would wrap around to 4; the sum stops at the maximum instead.
  EXPECT_EQ(encode::chat_input_details(u, false).at("cached_tokens").as_uint64(), UINT64_MAX);
  u.cached_includes_writes = false;
  u.cached_input_tokens = 2;
  // With the flag off the written tokens are not added: cached stays 2 and the 5 appear only on
  // their own.
  EXPECT_EQ(encode::chat_input_details(u, false), boost::json::parse(R"({"cached_tokens":2,"cache_write_tokens":5})"));
}

}  // namespace

/*
 * Checks the streaming Messages encoder by comparing the exact server-sent event frames it
 * returns. The free helpers build expected frames, and run() starts an encoder, feeds it events
 * and gathers frames until the first error. Order matters: settings such as the token estimate go
 * in before start(), start() comes before feed(), and nothing may be fed after a terminal event.
 * Many cases turn on one queue: a single block is open on the wire at a time, so bytes for later
 * blocks are held, counted in buffered_bytes(), and sent when their block opens.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "encode_messages/sse_encoder.h"
#include "support/diag_capture.h"
#include "support/event_builders.h"

namespace {

using encode_messages::Frames;
using encode_messages::MessagesSseEncoder;
using events::Event;
using namespace testing_support;

// The message id expected for request id req-1, which encoder() passes to each encoder it makes.
// The non-streaming body tests expect the same id for that request.
const std::string kId = "msg_9456bdfa12ea76959c94a3572f5d91c7";

// One server-sent event: a name line, a data line and the blank line that ends the event. The
// payload must hold no raw line break, or the data line would be cut.
std::string ev(const std::string& name, const std::string& payload) {
  return "event: " + name + "\ndata: " + payload + "\n\n";
}
std::string block_start(int index, const std::string& block) {
  return ev("content_block_start",
            R"({"type":"content_block_start","index":)" + std::to_string(index) + R"(,"content_block":)" + block + "}");
}
std::string block_delta(int index, const std::string& delta) {
  return ev("content_block_delta",
            R"({"type":"content_block_delta","index":)" + std::to_string(index) + R"(,"delta":)" + delta + "}");
}
// The text is pasted into the JSON as it stands, so a caller must pass it already escaped.
std::string text_delta(int index, const std::string& text) {
  return block_delta(index, R"({"type":"text_delta","text":")" + text + R"("})");
}
// The fragment is a piece of JSON inside a JSON string, so its quotes must arrive escaped: the fed
// bytes {"q" are written here as {\"q\".
std::string json_delta(int index, const std::string& partial) {
  return block_delta(index, R"({"type":"input_json_delta","partial_json":")" + partial + R"("})");
}
std::string block_stop(int index) {
  return ev("content_block_stop", R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}");
}
const std::string kTextBlock = R"({"type":"text","text":""})";
const std::string kThinkingBlock = R"({"type":"thinking","thinking":"","signature":""})";
// The usage expected when no usage event was fed, and also when a snapshot was incomplete.
const std::string kZeroUsage =
    R"({"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0})";
// stop_sequence is inserted as raw JSON so that the default can be null; a real sequence must
// bring its own quotes, as in "\"##\"".
std::string message_delta(const std::string& stop_reason, const std::string& usage = kZeroUsage,
                          const std::string& stop_sequence = "null") {
  return ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":")" + stop_reason +
                                 R"(","stop_sequence":)" + stop_sequence + R"(},"usage":)" + usage + "}");
}
const std::string kStop = ev("message_stop", R"({"type":"message_stop"})");

MessagesSseEncoder encoder(std::vector<std::string> ignored = {}) {
  return MessagesSseEncoder::new_with_ignored("req-1", "m", std::move(ignored));
}

// The frames are those sent before any error, so a case can check what had already gone out when
// an event was refused.
struct Outcome {
  Frames frames;  // after start
  std::string error;
};
// Frames from start() are dropped, which lets the cases begin at block 0. Feeding stops at the
// first error, so later events in the list do not reach the encoder. The caller keeps the encoder
// and can inspect or feed it afterwards.
Outcome run(MessagesSseEncoder& enc, const std::vector<Event>& events) {
  Outcome r;
  auto opened = enc.start();
  if (!opened) return {{}, opened.error().message};
  for (const Event& e : events) {
    auto fed = enc.feed(e);
    // Whatever the message, a refused event must carry the same status, code and type, so they are
    // checked once here for all callers.
    if (!fed) {
      EXPECT_EQ(fed.error().status_code, 502);
      EXPECT_EQ(fed.error().code, "invalid_provider_stream");
      EXPECT_EQ(fed.error().error_type, "api_error");
      r.error = fed.error().message;
      return r;
    }
    r.frames.insert(r.frames.end(), fed->begin(), fed->end());
  }
  return r;
}
// For cases that need nothing from the encoder afterwards: it is made with default settings and
// dies when the call returns.
Outcome run(const std::vector<Event>& events) {
  auto enc = encoder();
  return run(enc, events);
}

TEST(MessagesSseEncoder, StartFrames) {
  auto enc = encoder();
  auto frames = enc.start();
  ASSERT_TRUE(frames);
  EXPECT_EQ(*frames,
            (Frames{ev("message_start", R"({"type":"message_start","message":{"id":")" + kId +
                                            R"(","type":"message","role":"assistant","model":"m","content":[],"stop_reason":null,"stop_sequence":null,"usage":)" +
                                            kZeroUsage + "}}"),
                    ev("ping", R"({"type":"ping"})")}));

  // With an estimate, message_start reports 57 input tokens and an output count of 1 rather than
  // 0. The ignored parameters follow the usage inside the message object.
  auto estimated = encoder({"top_k"});
  estimated.set_input_tokens_estimate(57);
  EXPECT_EQ(estimated.start()->front(),
            ev("message_start", R"({"type":"message_start","message":{"id":")" + kId +
                                    R"(","type":"message","role":"assistant","model":"m","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":57,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":1},"x-tessaline-ignored-parameters":["top_k"]}})"));

  // A seeded snapshot wins over the estimate; an incomplete one gives zeros.
  auto seeded = encoder();
  seeded.set_input_tokens_estimate(57);
  // The cached tokens are taken out of the input here as well: 100 - 30 = 70. The helper returns
  // an event, so the usage is picked out of its variant.
  seeded.set_kept_usage(std::get<Event::Usage>(usage(100, 9, 30).value()).usage);
  EXPECT_NE(seeded.start()->front().find(
                R"("usage":{"input_tokens":70,"cache_creation_input_tokens":0,"cache_read_input_tokens":30,"output_tokens":9})"),
            std::string::npos);
  auto partial = encoder();
  partial.set_input_tokens_estimate(57);
  // The output count is missing, so the known 100 input tokens are not shown, and the estimate of
  // 57 does not step in either.
  partial.set_kept_usage(std::get<Event::Usage>(usage(100, std::nullopt).value()).usage);
  EXPECT_NE(partial.start()->front().find(R"("usage":)" + kZeroUsage), std::string::npos);
}

// The first two texts go out one by one because their block is open. "Done" and "!" arrive while
// the tool block is open, are held, and leave as a single delta once the tool completes. " Bye"
// comes after that and gets its own delta in the same block.
TEST(MessagesSseEncoder, TextAroundAToolCallWaitsForItsCompletion) {
  auto enc = encoder({"temperature"});
  Outcome r = run(enc, {text("Let me "), text("check."), tool_start(0, "toolu_1", "lookup"), tool_args(0, "{\"q\""),
                        tool_args(0, ":"), tool_args(0, "1}"), text("Done"), text("!"),
                        tool_done(0, "toolu_1", "lookup", "{\"q\":1}"), text(" Bye"), usage(10, 4, 3), completed()});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.frames,
            (Frames{block_start(0, kTextBlock), text_delta(0, "Let me "), text_delta(0, "check."), block_stop(0),
                    block_start(1, R"({"type":"tool_use","id":"toolu_1","name":"lookup","input":{}})"),
                    json_delta(1, R"({\"q\")"), json_delta(1, ":"), json_delta(1, "1}"), block_stop(1),
                    block_start(2, kTextBlock), text_delta(2, "Done!"), text_delta(2, " Bye"), block_stop(2),
                    message_delta("tool_use",
                                  R"({"input_tokens":7,"cache_creation_input_tokens":0,"cache_read_input_tokens":3,"output_tokens":4})"),
                    kStop}));
  // Held bytes must be taken off the count when they are sent, or a long stream would reach the
  // limit with nothing waiting.
  EXPECT_EQ(enc.buffered_bytes(), 0u);
}

// Tool b completes first but waits, because a started first and its block is still open. Its two
// fragments, {"y": and 2}, are joined into one delta when block 1 opens. The fragment for a goes
// out at once.
TEST(MessagesSseEncoder, InterleavedToolFragmentsAreHeldUntilTheirBlockOpens) {
  Outcome r = run({tool_start(0, "a", "f"), tool_start(1, "b", "g"), tool_args(1, "{\"y\":"), tool_args(0, "{}"),
                   tool_args(1, "2}"), tool_done(1, "b", "g", "{\"y\":2}"), tool_done(0, "a", "f", "{}"), incomplete()});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.frames,
            (Frames{block_start(0, R"({"type":"tool_use","id":"a","name":"f","input":{}})"), json_delta(0, "{}"),
                    block_stop(0), block_start(1, R"({"type":"tool_use","id":"b","name":"g","input":{}})"),
                    json_delta(1, R"({\"y\":2})"), block_stop(1), message_delta("max_tokens"), kStop}));
}

TEST(MessagesSseEncoder, BlockQueueOrderRules) {
  // A text block started by the provider closes the previous text block.
  Outcome split = run({text("a"), Event::TextBlockStarted{1}, text("b"), paused()});
  // Without the TextBlockStarted event both texts would share block 0. The event itself sends no
  // frame; the stop and the new start appear when the next block is opened.
  EXPECT_EQ(split.frames, (Frames{block_start(0, kTextBlock), text_delta(0, "a"), block_stop(0),
                                  block_start(1, kTextBlock), text_delta(1, "b"), block_stop(1),
                                  message_delta("pause_turn"), kStop}));

  // Blocks queued behind an unfinished tool are all released, in order, by the terminal.
  Outcome tail = run({tool_start(0, "a", "f"), thinking(0, "t"), Event::RedactedThinking{0, "R"}, text("x"),
                      stop_sequence("##")});
  // The tool never completes, so its block is closed with no argument delta. The thinking block
  // has no signature and therefore no signature_delta, and the redacted block carries its data in
  // the start frame.
  EXPECT_EQ(tail.frames,
            (Frames{block_start(0, R"({"type":"tool_use","id":"a","name":"f","input":{}})"), block_stop(0),
                    block_start(1, kThinkingBlock), block_delta(1, R"({"type":"thinking_delta","thinking":"t"})"),
                    block_stop(1), block_start(2, R"({"type":"redacted_thinking","data":"R"})"), block_stop(2),
                    block_start(3, kTextBlock), text_delta(3, "x"), block_stop(3),
                    message_delta("stop_sequence", kZeroUsage, "\"##\""), kStop}));

  // A signature is sent once, right before its block stops; citations come
  // ahead of text held in the same flush.
  Outcome signed_block = run({thinking(0, "a"), signature(0, "s1"), thinking(0, "b"), signature(0, "s2"),
                              citation(R"({"url":"u"})"), text("t"), completed()});
  // Both signature parts are held and joined to s1s2, since more thinking text can still arrive
  // between them. The citation comes before any text and opens the text block itself.
  EXPECT_EQ(signed_block.frames,
            (Frames{block_start(0, kThinkingBlock), block_delta(0, R"({"type":"thinking_delta","thinking":"a"})"),
                    block_delta(0, R"({"type":"thinking_delta","thinking":"b"})"),
                    block_delta(0, R"({"type":"signature_delta","signature":"s1s2"})"), block_stop(0),
                    block_start(1, kTextBlock), block_delta(1, R"({"type":"citations_delta","citation":{"url":"u"}})"),
                    text_delta(1, "t"), block_stop(1), message_delta("end_turn"), kStop}));
}

// A server tool holds back later text just as a client tool does. The result is sent whole in its
// start frame, with no deltas. The stop reason stays end_turn because server tools do not count as
// tool use.
TEST(MessagesSseEncoder, ServerToolsAndResults) {
  Outcome r = run({server_start(0, "srv_1", "web_search"), server_args(0, "{\"q\":\"x\"}"), text("held"),
                   server_done(0, "srv_1", "web_search", "{\"q\":\"x\"}"),
                   Event::ServerToolResult{0, R"({"type":"web_search_tool_result","content":[]})"}, completed()});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.frames,
            (Frames{block_start(0, R"({"type":"server_tool_use","id":"srv_1","name":"web_search","input":{}})"),
                    json_delta(0, R"({\"q\":\"x\"})"), block_stop(0), block_start(1, kTextBlock),
                    text_delta(1, "held"), block_stop(1),
                    block_start(2, R"({"type":"web_search_tool_result","content":[]})"), block_stop(2),
                    message_delta("end_turn"), kStop}));
}

TEST(MessagesSseEncoder, RefusalAndFailureEndWithOneErrorFrame) {
  auto enc = encoder();
  // Text after the refusal is still streamed. The refusal takes effect at the terminal, where one
  // error frame replaces the block stop, message_delta and message_stop.
  Outcome r = run(enc, {text("a"), refusal("no"), text("b"), completed()});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.frames,
            (Frames{block_start(0, kTextBlock), text_delta(0, "a"), text_delta(0, "b"),
                    ev("error", R"({"type":"error","error":{"type":"invalid_request_error","message":"provider refused the request","refusal_reason":"unspecified"}})")}));
  // The error frame ends the stream just as a normal terminal does, so a further event is refused
  // even if it is a terminal itself.
  auto after = enc.feed(completed());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "Messages stream received an event after its terminal.");

  auto failing = encoder();
  // A provider failure ends the stream at once: the text waiting behind the tool is dropped, not
  // flushed. The event after it then meets the check for a finished stream.
  Outcome f = run(failing, {tool_start(0, "a", "f"), text("queued"), provider_failed("stream broke"), text("late")});
  EXPECT_EQ(f.error, "Messages stream received an event after its terminal.");
  EXPECT_EQ(f.frames,
            (Frames{block_start(0, R"({"type":"tool_use","id":"a","name":"f","input":{}})"),
                    ev("error", R"({"type":"error","error":{"type":"api_error","message":"stream broke"}})")}));
}

// Calls out of order return an error instead of throwing, and the early feed() does no lasting
// harm: the same encoder can still be started after it.
TEST(MessagesSseEncoder, ContractAndEventRefusals) {
  auto enc = encoder();
  EXPECT_EQ(enc.feed(text("a")).error().message, "Messages stream must be started before provider events.");
  ASSERT_TRUE(enc.start());
  EXPECT_EQ(enc.start().error().message, "Messages stream was started more than once.");

  struct Case {
    std::vector<Event> events;
    const char* message;
  };
  // Completion must repeat exactly what was streamed: {"a":2} after {"a":1} is refused, and so is
  // {} when no fragments came, while an empty string matches a tool without fragments. Indexes and
  // ids must both be new, so a second start with either one repeated fails. A server tool
  // completed twice gets the same message as one that was not started.
  const std::vector<Case> cases = {
      {{Event::Image{"data:x"}}, "Generated image output requires Chat Completions or the Images API."},
      {{Event::ChoiceLogprobsDelta{}}, "Chat token probabilities cannot be projected on this surface."},
      {{Event::ProviderResponsesLogprobs{}}, "Responses probability events cannot be projected on this surface."},
      {{Event::HostedToolItemProgress{}}, "Messages cannot represent a provider-hosted Responses tool item."},
      {{tool_start(0, "a", "f", true)}, "Messages cannot represent a custom tool call."},
      {{tool_start(0, "a", "f"), tool_done(0, "a", "f", "", true)}, "Messages cannot represent a custom tool call."},
      {{tool_start(0, "a", "f"), tool_start(0, "b", "f")}, "A Messages tool-call index was started twice."},
      {{tool_start(0, "a", "f"), tool_start(1, "a", "f")}, "A Messages tool-call ID was started twice."},
      {{server_start(0, "a", "f"), server_start(0, "b", "f")}, "A Messages server tool index was started twice."},
      {{tool_args(0, "{}")}, "Messages tool arguments arrived before tool-call start."},
      {{tool_start(0, "a", "f"), tool_done(0, "a", "f", ""), tool_args(0, "{}")},
       "Messages tool arguments arrived after completion."},
      {{server_args(0, "{}")}, "Messages server tool arguments arrived before its start."},
      {{server_start(0, "a", "f"), server_done(0, "a", "f", ""), server_args(0, "{}")},
       "Messages server tool arguments arrived after completion."},
      {{tool_start(0, "a", "f"), tool_args(0, "{\"a\":1}"), tool_done(0, "a", "f", "{\"a\":2}")},
       "Messages tool completion changed streamed identity or bytes."},
      {{tool_start(0, "a", "f"), tool_done(0, "a", "f", "{}")}, "Messages tool completion changed streamed identity or bytes."},
      {{server_done(0, "a", "f", "")}, "Messages server tool completion omitted its started tool use."},
      {{server_start(0, "a", "f"), server_done(0, "a", "f", ""), server_done(0, "a", "f", "")},
       "Messages server tool completion omitted its started tool use."},
      {{server_start(0, "a", "f"), server_done(0, "b", "f", "")},
       "Messages server tool completion changed streamed identity or bytes."},
      {{Event::ServerToolResult{0, "{"}}, "Messages server tool result was not valid JSON."},
      {{citation("[1,")}, "Messages citation was not valid JSON."},
      {{reasoning_content("r"), completed()}, "Messages reasoning content was not sealed by the gateway authority."},
      {{reasoning_content("r"), tool_start(0, "a", "f"), completed()},
       "Chat reasoning content requires complete unique tool calls."},
  };
  // Each case gets a fresh encoder, and the last event of a case is the one expected to fail.
  for (const Case& c : cases) EXPECT_EQ(run(c.events).error, c.message);
}

// A custom tool call's free text is never sent as argument JSON: the call is
// refused at its start, after the frames already sent and before any of its own.
TEST(MessagesSseEncoder, ACustomToolCallIsRefusedAtItsStart) {
  auto enc = encoder();
  Outcome r = run(enc, {text("a"), tool_start(0, "c", "f", true), tool_args(0, "print('x')"),
                        tool_done(0, "c", "f", "print('x')", true), completed()});
  EXPECT_EQ(r.error, "Messages cannot represent a custom tool call.");
  // The text block is left without its stop frame, because the error returned by feed() ends the
  // run there.
  EXPECT_EQ(r.frames, (Frames{block_start(0, kTextBlock), text_delta(0, "a")}));
}

// Driven by hand rather than through run(), because the seal has to be set between the tool's
// completion and the terminal.
TEST(MessagesSseEncoder, SealedCarrierIsTheLastBlock) {
  auto enc = encoder();
  ASSERT_TRUE(enc.start());
  for (const Event& e : {reasoning_content("r"), tool_start(0, "a", "f"), tool_args(0, "{}")}) ASSERT_TRUE(enc.feed(e));
  ASSERT_TRUE(enc.feed(tool_done(0, "a", "f", "{}")));
  // This must come before the terminal event, which looks for the seal; without it completed is
  // refused, as the unsealed case in ContractAndEventRefusals shows.
  enc.set_sealed_reasoning_content("SEALED");
  auto end = enc.feed(completed());
  ASSERT_TRUE(end);
  // Just the terminal's own frames are compared. The tool was block 0 and closed on its
  // completion, so the carrier takes index 1, and the stop reason is still tool_use.
  EXPECT_EQ(*end, (Frames{block_start(1, R"({"type":"redacted_thinking","data":"SEALED"})"), block_stop(1),
                          message_delta("tool_use"), kStop}));
}

// A move to the next summary part puts a blank line in front of b. Text closes the thinking block,
// so c starts a new one and needs no blank line. The empty delta sends nothing, and no signature
// delta appears because none was received.
TEST(MessagesSseEncoder, DisplayedReasoningAsThinking) {
  auto enc = encoder();
  enc.set_display_reasoning(true);
  Outcome r = run(enc, {Event::ReasoningSummaryDelta{0, 0, "rs", "a"}, Event::ReasoningSummaryDelta{0, 1, "rs", "b"},
                        text("x"), Event::ReasoningTextDelta{"c"}, Event::ReasoningTextDelta{""}, completed()});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.frames,
            (Frames{block_start(0, kThinkingBlock), block_delta(0, R"({"type":"thinking_delta","thinking":"a"})"),
                    block_delta(0, R"({"type":"thinking_delta","thinking":"\n\nb"})"), block_stop(0),
                    block_start(1, kTextBlock), text_delta(1, "x"), block_stop(1), block_start(2, kThinkingBlock),
                    block_delta(2, R"({"type":"thinking_delta","thinking":"c"})"), block_stop(2),
                    message_delta("end_turn"), kStop}));

  // Exposure alone shows reasoning content, not summaries; it still needs sealing.
  auto exposed = encoder();
  exposed.set_expose_reasoning_content(true);
  Outcome e = run(exposed, {Event::ReasoningSummaryDelta{0, 0, "rs", "hidden"}, reasoning_content("raw"), incomplete()});
  ASSERT_EQ(e.error, "");
  // Frame 0 is the block start. Finding raw at frame 1 in block 0 shows that the summary before it
  // made neither a block nor a delta.
  EXPECT_EQ(e.frames[1], block_delta(0, R"({"type":"thinking_delta","thinking":"raw"})"));
}

// The count reaches 63 MiB, then one byte short of 64 MiB, then exactly 64 MiB, which is still
// accepted. The tool's id and name do not count towards it, as its block is already open.
TEST(MessagesSseEncoder, BufferBudgetIsInclusive) {
  auto enc = encoder();
  ASSERT_TRUE(enc.start());
  ASSERT_TRUE(enc.feed(tool_start(0, "a", "f")));
  // Text behind the open tool block is held.
  const std::string chunk(1024 * 1024, 'x');
  // Large chunks keep the number of calls low; each one is held because the tool block in front
  // does not close during this test.
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(enc.feed(text(chunk)));
  ASSERT_TRUE(enc.feed(text(std::string(1024 * 1024 - 1, 'y'))));
  ASSERT_TRUE(enc.feed(text("z")));
  EXPECT_EQ(enc.buffered_bytes(), encode_messages::kBufferedBytesLimit);
  auto over = enc.feed(text("!"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Messages stream buffered blocks exceeded the gateway response limit.");
  // The refused byte must not be added, so the count stays at the limit instead of passing it.
  EXPECT_EQ(enc.buffered_bytes(), encode_messages::kBufferedBytesLimit);
}

// A citation belongs to the existing text block even when a thinking block has opened since, so
// {"n":1} arrives too late for block 0. "more" and "sig" still reach the open thinking block, but
// the same kinds of event are late once the tool has started.
TEST(MessagesSseEncoder, LateBytesForClosedBlocksAreDroppedAndReleased) {
  // The capture has to exist before the events are fed, since the log lines are written during
  // feed().
  DiagCapture diag;
  auto enc = encoder();
  Outcome r = run(enc, {text("a"), thinking(3, "t"), citation(R"({"n":1})"), thinking(3, "more"), signature(3, "sig"),
                        tool_start(0, "c", "f"), thinking(3, "late"), signature(3, "late-sig"), citation("{\"n\":2}"),
                        incomplete()});
  ASSERT_EQ(r.error, "");
  // The text block and the thinking block closed when the next block queued;
  // nothing they receive later can be sent.
  EXPECT_EQ(r.frames,
            (Frames{block_start(0, kTextBlock), text_delta(0, "a"), block_stop(0), block_start(1, kThinkingBlock),
                    block_delta(1, R"({"type":"thinking_delta","thinking":"t"})"),
                    block_delta(1, R"({"type":"thinking_delta","thinking":"more"})"),
                    block_delta(1, R"({"type":"signature_delta","signature":"sig"})"), block_stop(1),
                    block_start(2, R"({"type":"tool_use","id":"c","name":"f","input":{}})"), block_stop(2),
                    message_delta("max_tokens"), kStop}));
  // Dropped bytes must leave the count too, or they would use up the budget although nothing can
  // send them.
  EXPECT_EQ(enc.buffered_bytes(), 0u);
  auto lines = diag.taken();
  ASSERT_EQ(lines.size(), 4u);
  // The seven bytes are the citation {"n":1}. content_index is the block's position in the output,
  // not an index from the provider.
  EXPECT_EQ(lines[0],
            R"(tes-gateway-native: {"event":"messages_late_block_bytes_dropped","part":"citation","block":"text","content_index":0,"bytes":7})"
            "\n");
  // The provider calls this block 3, but it was the second one sent, so the line reports
  // content_index 1. The four bytes are "late"; "more" was delivered and is not logged.
  EXPECT_EQ(lines[1],
            R"(tes-gateway-native: {"event":"messages_late_block_bytes_dropped","part":"thinking","block":"thinking","content_index":1,"bytes":4})"
            "\n");
  EXPECT_NE(lines[2].find(R"("part":"signature")"), std::string::npos);
  EXPECT_NE(lines[3].find(R"("part":"citation")"), std::string::npos);
  // A late citation that is not JSON is still refused.
  auto strict = encoder();
  EXPECT_EQ(run(strict, {text("a"), tool_start(0, "c", "f"), citation("{")}).error, "Messages citation was not valid JSON.");
}

// Writes one number to a nested member of the usage object, such as
// usage.server_tool_use.web_search_requests. The two strings are kept as pointers, so they must
// outlive the counter; string literals do.
class Counter : public encode::UsageCounter {
 public:
  Counter(const char* key, const char* member, int n) : key_(key), member_(member), n_(n) {}
  void annotate(boost::json::object& usage) const override {
    auto& slot = usage[key_];
    // operator[] creates a missing key as null, which is turned into an object here. An object
    // already present is kept, so two counters with the same key add their members side by side
    // instead of erasing each other.
    if (!slot.is_object()) slot = boost::json::object{};
    slot.as_object()[member_] = n_;
  }

 private:
  const char* key_;
  const char* member_;
  int n_;
};

TEST(MessagesSseEncoder, DisclosurePreludeAndMeteredUsage) {
  auto enc = encoder();
  encode::MessagesDisclosure web;
  // These events are encoded inside start(), before any provider event, and take the first block
  // indexes: 0 for the server tool and 1 for its result.
  web.prelude_events = {server_start(0, "srvtoolu_1", "web_search"), server_args(0, "{}"),
                        server_done(0, "srvtoolu_1", "web_search", "{}"),
                        Event::ServerToolResult{0, R"({"type":"web_search_tool_result"})"}};
  web.usage_counter = std::make_shared<Counter>("server_tool_use", "web_search_requests", 1);
  encode::MessagesDisclosure rounds;
  // A count of zero is still written, so the member appears even if no search took place.
  rounds.usage_counter = std::make_shared<Counter>("server_tool_use", "tool_search_requests", 0);
  // Both disclosures have to be set before start(), because message_start already contains their
  // counts and the prelude frames follow it.
  enc.set_web_search(web);
  enc.set_tool_search(rounds);
  auto start = enc.start();
  ASSERT_TRUE(start);
  // message_start, ping, the server tool's start, delta and stop, the result's start.
  ASSERT_EQ(start->size(), 6u);
  // The web search counter runs first and creates server_tool_use; the second adds to the same
  // object, which fixes the order of the two members.
  EXPECT_NE((*start)[0].find(R"("output_tokens":0,"server_tool_use":{"web_search_requests":1,"tool_search_requests":0}}}})"),
            std::string::npos);
  EXPECT_EQ(enc.prelude_blocks(), 2u);
  auto end = enc.feed(completed());
  ASSERT_TRUE(end);
  // The provider sent no content, so the total equals the two prelude blocks. Comparing
  // block_count() with prelude_blocks() tells whether the answer added any.
  EXPECT_EQ(enc.block_count(), 2u);
  ASSERT_EQ(end->size(), 3u);  // the result block's stop, message_delta, message_stop
  // The counts are repeated in the final usage, because each usage object is built anew and
  // annotated again.
  EXPECT_NE((*end)[1].find(R"("server_tool_use":{"web_search_requests":1,"tool_search_requests":0}})"),
            std::string::npos);
}

// The later result replaces the earlier one, with no merging, although one is an object and the
// other an array. It sits inside delta, next to the stop reason. The events send no frames of
// their own, so message_delta is the first frame after start.
TEST(MessagesSseEncoder, SafeguardResultsInTheFinalDelta) {
  Outcome r = run({Event::SafeguardResults{boost::json::parse(R"({"a":1})")},
                   Event::SafeguardResults{boost::json::parse(R"([2])")}, completed()});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.frames.front(),
            ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null,"safeguard_results":[2]},"usage":)" +
                                    kZeroUsage + "}"));
}

}  // namespace

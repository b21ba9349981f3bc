// The messages stream task over a fake provider: the Anthropic event
// stream, the empty-completion judgement, refusals, and how failures end the
// message.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "encode_messages/sse_encoder.h"
#include "net/stream_task_support.h"
#include "route_messages/stream.h"
#include "support/diag_capture.h"
#include "support/event_builders.h"

namespace {

using namespace stream_task_names;

// Gives the event name of each frame, in order: "event: ping\n..." yields "ping". Frames that do
// not begin with "event: " are skipped, and just the first name in a frame is read.
std::vector<std::string> names(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    // The prefix is 7 characters long, so the name runs from there to the line's end.
    if (f.rfind("event: ", 0) == 0) out.push_back(f.substr(7, f.find('\n') - 7));
  }
  return out;
}

TEST(MessagesStream, WritesTheMessageAndSettlesByItsTerminal) {
  DiagCapture diag;
  StreamRig rig;
  auto reply = ScriptedReply::chunked(200, {sse_step(compatible_chunk(R"({"content":"lo"})")),
                                            sse_step(compatible_chunk("{}", R"("stop")")), sse_step("[DONE]")});
  rig.start(route_messages::stream_messages(rig.inputs(reply, {ev::text("Hel")}))).get();
  auto frames = rig.received();
  // The buffered "Hel" and the relayed "lo" are two deltas of one block: switching from buffered
  // to relayed events must not open a second one.
  EXPECT_EQ(names(frames), (std::vector<std::string>{"message_start", "ping", "content_block_start",
                                                     "content_block_delta", "content_block_delta",
                                                     "content_block_stop", "message_delta", "message_stop"}));
  EXPECT_EQ(rig.settlements(), std::vector<std::string>{"completed"});
  EXPECT_TRUE(diag.taken().empty());
  EXPECT_EQ(rig.tasks->load(), 0u);
}

// A plain completion without a content block is empty unless its usage says
// the model produced nothing; the client sees a normal end either way.
TEST(MessagesStream, JudgesEmptyCompletions) {
  struct Case {
    const char* name;
    std::vector<Event> buffered;
    const char* settled;
  };
  // With a plain completion and no block, missing usage counts as a failure, and so does usage
  // that reports output or reasoning, since the client received none of it. Only usage reporting
  // neither settles as completed. A stop sequence, an incomplete end or real text is not judged
  // empty.
  const Case cases[] = {
      {"no usage", {ev::completed()}, "failed:empty_completion"},
      {"usage reports output", {ev::usage(3, 5), ev::completed()}, "failed:empty_completion"},
      {"usage reports reasoning", {ev::usage(3, 0, std::nullopt, 2), ev::completed()}, "failed:empty_completion"},
      {"usage reports nothing", {ev::usage(3, 0), ev::completed()}, "completed"},
      {"stop sequence", {ev::stop_sequence("END")}, "completed"},
      {"incomplete", {ev::incomplete()}, "incomplete"},
      {"text", {ev::text("a"), ev::completed()}, "completed"},
  };
  for (const auto& c : cases) {
    StreamRig rig;
    rig.start(route_messages::stream_messages(rig.inputs(testing_support::open_ended({}), c.buffered))).get();
    EXPECT_EQ(rig.settlements(), std::vector<std::string>{c.settled}) << c.name;
    // The judgement shows only in the settlement; the client's stream ends the same way in each
    // case.
    EXPECT_EQ(names(rig.received()).back(), "message_stop") << c.name;
  }
}

TEST(MessagesStream, TheGatewaysOwnDisclosureBlocksAreNotOutput) {
  for (bool text : {false, true}) {
    StreamRig rig;
    // Usage reports output, so without text this must be judged empty, as in the cases above.
    std::vector<Event> buffered{ev::usage(3, 5), ev::completed()};
    // The text goes in front, because it has to come before the completion that ends the list.
    if (text) buffered.insert(buffered.begin(), ev::text("a"));
    auto inputs = rig.inputs(testing_support::open_ended({}), buffered);
    // Set before the inputs are moved into the task, which turns this one search round into blocks
    // of its own.
    inputs.admission->tool_search_rounds = {tool_search::ToolSearchRound{"call_c", "q", std::nullopt, {}, {}, std::nullopt}};
    rig.start(route_messages::stream_messages(std::move(inputs))).get();
    auto seen = names(rig.received());
    // The round accounts for two blocks and the text for a third. If the round's blocks counted as
    // output, the run without text would settle as completed.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "content_block_start"), text ? 3 : 2) << text;
    EXPECT_EQ(seen.back(), "message_stop");
    EXPECT_EQ(rig.settlements(), std::vector<std::string>{text ? "completed" : "failed:empty_completion"}) << text;
  }
}

TEST(MessagesStream, RefusalTextIsSettledAsTheRefusal) {
  StreamRig rig;
  rig.start(route_messages::stream_messages(
                rig.inputs(testing_support::open_ended({}),
                           {ev::refusal("no"), ev::failed(Failure::refusal(errors::RefusalReason::content_policy))})))
      .get();
  // The terminal's failure decides the settlement, even though refusal text was streamed before
  // it.
  EXPECT_EQ(rig.settlements(), std::vector<std::string>{"failed:refusal"});
  EXPECT_TRUE(rig.plane.calls_of("seal_reasoning_content").empty());
}

TEST(MessagesStream, FailuresEndWithTheErrorEvent) {
  // `settled` is what each settle call reports, and `reason` is looked for within the one exit
  // line.
  struct Case {
    const char* name;
    ScriptedReply reply;
    const char* settled;
    const char* reason;
    bool settle_refused = false;
  };
  // Each case is run with the buffered text "a" ahead of it, so the failure meets a message that
  // has already begun and cannot become a plain error response.
  const Case cases[] = {
      {"provider cut off", testing_support::cut_after({}), "failed:transport", "provider_or_encoding_failure"},
      // The provider's fault, as in the collected answer.
      {"tool-call id started twice",
       ScriptedReply::chunked(200, {sse_step(compatible_chunk(
                                        R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}}]})")),
                                    sse_step(compatible_chunk(
                                        R"({"tool_calls":[{"index":1,"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}}]})"))}),
       "failed:malformed_response", "provider_or_encoding_failure"},
      {"no terminal", ScriptedReply::of(200, ""), "failed:malformed_response", "provider_or_encoding_failure"},
      // The terminal's settlement was not delivered: no message_stop.
      {"settlement unavailable",
       ScriptedReply::chunked(200, {sse_step(compatible_chunk("{}", R"("stop")")), sse_step("[DONE]")}),
       "completed", "settlement_unavailable", true},
  };
  for (const auto& c : cases) {
    DiagCapture diag;
    StreamRig rig;
    // Four refusals use up every try; with fewer, a later try would succeed and the message would
    // end normally.
    if (c.settle_refused) rig.plane.fail("settle", 4);
    rig.start(route_messages::stream_messages(rig.inputs(c.reply, {ev::text("a")}))).get();
    auto seen = names(rig.received());
    EXPECT_EQ(seen.back(), "error") << c.name;
    // message_stop would tell the client that the message is complete, so it must not appear
    // anywhere, not just not last.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "message_stop"), 0) << c.name;
    // A refused settlement is tried four times before it gives up.
    EXPECT_EQ(rig.settlements(), std::vector<std::string>(c.settle_refused ? 4 : 1, c.settled)) << c.name;
    // Other diagnostic lines may be written as well; only the lines for the stream's end are
    // counted, and there must be exactly one.
    std::vector<std::string> exits;
    for (const auto& line : diag.taken()) {
      if (line.find("stream_delivery_end") != std::string::npos) exits.push_back(line);
    }
    ASSERT_EQ(exits.size(), 1u) << c.name;
    EXPECT_NE(exits[0].find(c.reason), std::string::npos) << exits[0];
  }
}

TEST(EmitMessagesFailure, WritesNothingOnceTheMessageEnded) {
  testing_support::RunTime rt(1);
  // The encoder is driven directly, without a stream task. What start() returns is only checked,
  // not sent, so no message_start appears among the frames read below.
  auto encoder = encode_messages::MessagesSseEncoder::new_with_ignored("r1", "m", {});
  ASSERT_TRUE(encoder.start());
  const auto failure = Failure::make(FailureClass::unavailable, "down");
  auto [tx, rx] = server::http::make_body_channel();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  rt.run(route_messages::emit_messages_failure(encoder, failure, tx, deadline));
  // The first call has to mark the encoder finished, because that state is what makes the second
  // call write nothing.
  EXPECT_TRUE(encoder.finished());
  rt.run(route_messages::emit_messages_failure(encoder, failure, tx, deadline));
  { server::http::BodySender gone(std::move(tx)); }
  // The sender has just been destroyed, so receive() hands out the chunks still queued and then
  // reports something other than a chunk. With a live sender this loop would go on waiting for
  // more.
  std::vector<std::string> frames = rt.run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    server::http::BodyChunk c;
    while (co_await rx->receive(c) == server::http::BodyReceiver::Status::chunk) out.emplace_back(c.bytes());
    co_return out;
  }());
  // Two calls, one event: a repeated failure would otherwise put a second error after the
  // message's end.
  EXPECT_EQ(names(frames), std::vector<std::string>{"error"});
}

}  // namespace

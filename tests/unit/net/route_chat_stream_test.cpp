// The chat stream task end to end over a fake provider: what the client
// receives, how the attempt is settled, which diagnostic line is written,
// and what is published for replay.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "net/stream_task_support.h"
#include "respond/stream_end.h"
#include "route_chat/chat_stream.h"
#include "support/diag_capture.h"
#include "support/event_builders.h"

namespace {

using namespace stream_task_names;

// Compared as a whole frame, so it includes the blank line that ends the event.
const std::string kDone = "data: [DONE]\n\n";

// Not a coroutine itself: it moves the inputs into the task's argument and hands back the
// awaitable, which rig.start then runs.
boost::asio::awaitable<void> chat(respond::StreamTaskInputs inputs) {
  return route_chat::chat_stream::stream_response({std::move(inputs), 1700000000});
}

// A provider that sends `text` and ends with finish reason "stop".
ScriptedReply answers(const std::string& text, std::chrono::milliseconds before_finish = 0ms) {
  // Three steps: the text, an empty delta with the finish reason, then the end mark.
  // `before_finish` delays only the second, so the provider is silent between its text and its
  // finish. `text` is pasted into the JSON unescaped and must hold no quotes or backslashes.
  return ScriptedReply::chunked(200, {sse_step(compatible_chunk(R"({"content":")" + text + R"("})")),
                                      sse_step(compatible_chunk("{}", R"("stop")"), before_finish),
                                      sse_step("[DONE]")});
}

// The search is within single frames: a part split over two frames is not found.
bool has(const std::vector<std::string>& frames, const std::string& part) {
  return std::any_of(frames.begin(), frames.end(),
                     [&](const std::string& f) { return f.find(part) != std::string::npos; });
}

// The reasons of the stream's exit lines, in order.
std::string reasons(DiagCapture& diag) {
  // Each reason is followed by ";", so two exit lines cannot pass for one. An empty result means
  // no exit line carried a reason.
  std::string out;
  for (const auto& line : diag.taken()) {
    if (line.find("stream_delivery_end") == std::string::npos) continue;
    auto at = line.find(R"("reason":")");
    // The searched text `"reason":"` is 10 characters long, so the value starts at `at + 10` and
    // runs to the next quote: `"reason":"subscriber_closed"` adds "subscriber_closed;".
    if (at != std::string::npos) out += line.substr(at + 10, line.find('"', at + 10) - at - 10) + ";";
  }
  return out;
}

TEST(ChatStream, ServesBufferedThenRelayedEventsAndSettlesOnce) {
  DiagCapture diag;
  StreamRig rig;
  // get() waits for the task to end, so the frames and settlements read below are final.
  rig.start(chat(rig.inputs(answers("lo"), {ev::text("Hel")}))).get();
  auto frames = rig.received();
  // The opening role delta, the buffered "Hel", the relayed "lo", the finish chunk and the end
  // mark. Buffered events must come before anything read from the provider.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_NE(frames[0].find(R"("delta":{"role":"assistant")"), std::string::npos) << frames[0];
  EXPECT_NE(frames[1].find(R"("content":"Hel")"), std::string::npos);
  EXPECT_NE(frames[2].find(R"("content":"lo")"), std::string::npos);
  EXPECT_NE(frames[3].find(R"("finish_reason":"stop")"), std::string::npos);
  EXPECT_EQ(frames[4], kDone);
  // Comparing the whole list also checks the count: a second settlement would fail here.
  EXPECT_EQ(rig.settlements(), std::vector<std::string>{"completed"});
  // The relay's first output time reaches settlement.
  auto settle = boost::json::parse(rig.plane.calls_of("settle").at(0).argument).as_object();
  EXPECT_FALSE(settle.at("first_token_at").is_null());
  EXPECT_EQ(reasons(diag), "");
  // Everything the task held is given back.
  EXPECT_EQ(rig.tasks->load(), 0u);
  EXPECT_EQ(rig.permits->available(), 1u);
}

// Every failure before the terminal ends the stream with the error chunk
// and "data: [DONE]", settled "failed" once.
TEST(ChatStream, EndsEveryFailureWithTheErrorChunk) {
  // `buffered` holds events the task is given ahead of the provider's own reply. `settled` is the
  // outcome and failure class joined by a colon, and `reasons` has the form that reasons() builds,
  // with its trailing ";".
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::vector<Event> buffered;
    const char* settled;
    const char* reasons;
    bool seal_refused = false;
  };
  // Where the reply is open_ended({}), the buffered events alone bring about the failure.
  // tool_args(3, "{") gives arguments for a call that was never started, and the malformed carrier
  // case scripts no answer to the sealing call.
  const Case cases[] = {
      {"provider cut off", testing_support::cut_after({sse_step(compatible_chunk(R"({"content":"a"})"))}), {},
       "failed:transport", "provider_or_encoding_failure;"},
      {"no terminal", ScriptedReply::of(200, ""), {ev::text("a")}, "failed:malformed_response",
       "provider_or_encoding_failure;"},
      // An encoder that refuses the provider's output settles the
      // provider's fault, as the collected answer does.
      {"encoder refuses an event", testing_support::open_ended({}), {ev::tool_args(3, "{")},
       "failed:malformed_response", "provider_or_encoding_failure;"},
      {"tool-call id started twice", testing_support::open_ended({}),
       {ev::tool_start(0, "call_1", "f"), ev::tool_start(1, "call_1", "f")}, "failed:malformed_response",
       "provider_or_encoding_failure;"},
      {"sealing refused", testing_support::open_ended({}), {ev::reasoning_content("why"), ev::completed()},
       "failed:malformed_response", "provider_or_encoding_failure;", true},
      {"malformed carrier", testing_support::open_ended({}),
       {ev::reasoning_content("why"), ev::tool_start(0, "c1", "f"), ev::completed()},
       "failed:malformed_response", "provider_or_encoding_failure;"},
  };
  for (const auto& c : cases) {
    DiagCapture diag;
    StreamRig rig;
    // Has to be scripted before the task starts, since sealing happens during the run.
    if (c.seal_refused) rig.plane.fail("seal_reasoning_content", 1);
    rig.start(chat(rig.inputs(c.reply, c.buffered))).get();
    auto frames = rig.received();
    // Something must come before the error chunk and the end mark. Stopping here also keeps the
    // index `size() - 2` below in range.
    ASSERT_GE(frames.size(), 3u) << c.name;
    EXPECT_EQ(frames.back(), kDone) << c.name;
    EXPECT_NE(frames[frames.size() - 2].find(R"("error")"), std::string::npos) << frames[frames.size() - 2];
    // A finish reason of "stop" would tell the client that a broken answer is whole.
    EXPECT_FALSE(has(frames, R"("finish_reason":"stop")")) << c.name;
    EXPECT_EQ(rig.settlements(), std::vector<std::string>{c.settled}) << c.name;
    EXPECT_EQ(reasons(diag), c.reasons) << c.name;
  }
}

// A refused answer is not continued from: its reasoning is neither sealed
// nor shown, as in the collected answer.
TEST(ChatStream, RefusalTextEndsAsACompletionWithoutACarrier) {
  DiagCapture diag;
  StreamRig rig;
  // Sealing would succeed if it were asked for, so the missing carrier below shows that the task
  // never asked, not that the call failed.
  rig.plane.reply("seal_reasoning_content", R"({"carrier":"SEALED"})");
  rig.start(chat(rig.inputs(testing_support::open_ended({}),
                            {ev::reasoning_content("why"), ev::refusal("no"),
                             ev::failed(Failure::refusal(errors::RefusalReason::content_policy))})))
      .get();
  auto frames = rig.received();
  EXPECT_TRUE(has(frames, R"("refusal":"no")"));
  EXPECT_FALSE(has(frames, R"("reasoning_content")"));
  EXPECT_TRUE(rig.plane.calls_of("seal_reasoning_content").empty());
  // The client sees an ordinary finish while the account records a failure; the two are decided
  // separately.
  EXPECT_TRUE(has(frames, R"("finish_reason":"stop")"));
  EXPECT_FALSE(has(frames, R"("error")"));
  EXPECT_EQ(frames.back(), kDone);
  // Settlement still records the refusal.
  EXPECT_EQ(rig.settlements(), std::vector<std::string>{"failed:refusal"});
  EXPECT_EQ(reasons(diag), "");
}

TEST(ChatStream, TheSealedCarrierRidesOnTheFinalChunk) {
  StreamRig rig;
  rig.plane.reply("seal_reasoning_content", R"({"carrier":"SEALED"})");
  rig.start(chat(rig.inputs(answers("a"), {ev::reasoning_content("why")}))).get();
  auto frames = rig.received();
  ASSERT_GE(frames.size(), 4u);
  // Counted from the end because the number of chunks before it may vary: the end mark is last,
  // and the carrier is expected two frames ahead of it.
  EXPECT_NE(frames[frames.size() - 3].find(R"("reasoning_content":"SEALED")"), std::string::npos);
  // Only the sealed form may reach the client, never the plain reasoning text.
  EXPECT_FALSE(has(frames, R"("reasoning_content":"why")"));
  auto sealing = rig.plane.calls_of("seal_reasoning_content");
  ASSERT_EQ(sealing.size(), 1u);
  EXPECT_NE(sealing[0].argument.find(R"("request_id":"r1","route_depth":0)"), std::string::npos);
}

TEST(ChatStream, ASettlementThatIsNotDeliveredEndsWithTheErrorChunk) {
  DiagCapture diag;
  StreamRig rig;
  // Refuses four settle calls, as many as the task makes before it gives up.
  rig.plane.fail("settle", 4);
  rig.start(chat(rig.inputs(answers("a"), {}, true))).get();
  auto frames = rig.received();
  EXPECT_TRUE(has(frames, R"("content":"a")"));
  // The text has already gone out, but the finish chunk has to wait for settlement: once sent, it
  // could not be replaced by an error.
  EXPECT_FALSE(has(frames, R"("finish_reason":"stop")"));
  EXPECT_NE(frames[frames.size() - 2].find(R"("error")"), std::string::npos);
  EXPECT_EQ(frames.back(), kDone);
  EXPECT_EQ(reasons(diag), "settlement_unavailable;");
  EXPECT_FALSE(rig.published());
}

TEST(ChatStream, PublishesExactlyWhatItDeliveredLessKeepAlives) {
  DiagCapture diag;
  StreamRig rig;
  // The 1300 ms of silence before the finish leave time for at least one keep-alive.
  rig.start(chat(rig.inputs(answers("a", 1300ms), {}, true))).get();
  auto frames = rig.received();
  std::string delivered;
  int keepalives = 0;
  for (const auto& f : frames) {
    // Keep-alives depend on timing and are no part of the answer, so they are left out before
    // comparing with the replay body.
    if (f == respond::stream_delivery::kKeepAlive) {
      ++keepalives;
    } else {
      delivered += f;
    }
  }
  EXPECT_GE(keepalives, 1);
  std::string body;
  ASSERT_TRUE(rig.published(&body));
  EXPECT_EQ(body, delivered);
  EXPECT_TRUE(delivered.ends_with(kDone));
  EXPECT_EQ(reasons(diag), "");
}

TEST(ChatStream, AFailedStreamIsNeverPublished) {
  for (bool provider_failed : {false, true}) {
    DiagCapture diag;
    StreamRig rig;
    // Two ways to fail: the connection is cut without a terminal, or the buffered events end with
    // the provider's own failure.
    auto reply = provider_failed ? testing_support::open_ended({}) : testing_support::cut_after({});
    std::vector<Event> buffered{ev::text("a")};
    if (provider_failed) buffered.push_back(ev::provider_failed());
    rig.start(chat(rig.inputs(reply, buffered, true))).get();
    EXPECT_EQ(rig.received().back(), kDone);
    EXPECT_EQ(rig.settlements().size(), 1u);
    // The entry was given up: a retry with the same key runs again.
    EXPECT_FALSE(rig.published()) << provider_failed;
  }
}

// A refusal shown as a completion is the answer: kept for replay as the
// collected answer is, while settlement records the refusal.
TEST(ChatStream, ARefusalShownAsACompletionIsPublished) {
  StreamRig rig;
  rig.start(chat(rig.inputs(testing_support::open_ended({}),
                            {ev::refusal("no"), ev::failed(Failure::refusal(errors::RefusalReason::content_policy))},
                            true)))
      .get();
  // Publishing does not follow the settled outcome: this attempt is recorded as failed, yet its
  // body is kept.
  EXPECT_EQ(rig.settlements(), std::vector<std::string>{"failed:refusal"});
  std::string body;
  ASSERT_TRUE(rig.published(&body));
  EXPECT_NE(body.find(R"("refusal":"no")"), std::string::npos);
  EXPECT_NE(body.find(R"("finish_reason":"stop")"), std::string::npos);
}

TEST(ChatStream, ALeaseKeepsTheStreamRunningAfterTheClientLeft) {
  DiagCapture diag;
  StreamRig rig;
  // The inputs are made first, then the client closes, and only then does the task start, so it
  // runs without a reader from its first frame.
  auto inputs = rig.inputs(answers("a", 300ms), {}, true);
  rig.client_end->close();
  rig.start(chat(std::move(inputs))).get();
  EXPECT_EQ(rig.settlements(), std::vector<std::string>{"completed"});
  std::string body;
  ASSERT_TRUE(rig.published(&body));
  EXPECT_TRUE(body.ends_with(kDone));
  EXPECT_NE(body.find(R"("content":"a")"), std::string::npos);
  // The client's absence is still logged, although the attempt settles as completed and the body
  // is published whole.
  EXPECT_EQ(reasons(diag), "terminal_delivery_closed_or_deadline;");
}

TEST(ChatStream, PastTheCaptureBoundADepartedClientEndsTheStream) {
  DiagCapture diag;
  StreamRig rig;
  // The text alone is as long as the limit, so the JSON around it takes the capture past the
  // bound. With no replay left to finish for, a departed client ends the run.
  auto inputs = rig.inputs(answers("b"), {ev::text(std::string(respond::kReplayCaptureLimit, 'x'))}, true);
  rig.client_end->close();
  rig.start(chat(std::move(inputs))).get();
  EXPECT_EQ(reasons(diag), "subscriber_closed_or_delivery_deadline;");
  // Stops the test before `[0]` is read from an empty list.
  ASSERT_EQ(rig.settlements().size(), 1u);
  EXPECT_NE(rig.settlements()[0], "completed");
  // Nothing could be published: a retry with the key runs again.
  EXPECT_FALSE(rig.published());
}

TEST(ChatStream, AClientLeavingWhileTheProviderIsSilentEndsTheStream) {
  DiagCapture diag;
  StreamRig rig;
  // The future is kept, not waited on at once: this stream ends only when the client leaves, which
  // happens below.
  auto done = rig.start(chat(rig.inputs(testing_support::open_ended({}), {ev::text("a")})));
  // Gives the task time to send the buffered text and start waiting on the silent provider.
  std::this_thread::sleep_for(150ms);
  rig.client_end->close();
  done.get();
  EXPECT_EQ(reasons(diag), "subscriber_closed;");
  ASSERT_EQ(rig.settlements().size(), 1u);
  EXPECT_NE(rig.settlements()[0], "completed");
  // Leaving must also release the provider's connection, not just end the client's side.
  EXPECT_TRUE(rig.provider.wait_closed(1, 3s));
}

TEST(ChatStream, AFullChannelAtTheDeadlineStillOffersTheErrorChunk) {
  DiagCapture diag;
  StreamRig rig;
  // The last two arguments give a channel with room for one frame and a deadline of 500 ms, well
  // inside the 900 ms sleep.
  auto done = rig.start(chat(rig.inputs(testing_support::open_ended({}), {ev::text("a")}, false, 1, 500ms)));
  // The client reads nothing until the deadline has passed.
  std::this_thread::sleep_for(900ms);
  // Reading comes before done.get() because the task may still be waiting for room to offer its
  // last frames.
  auto frames = rig.received();
  done.get();
  EXPECT_EQ(reasons(diag), "subscriber_closed_or_delivery_deadline;");
  // The role chunk took the only slot, so the text "a" never got through; the error chunk and the
  // end mark follow once the client reads.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_NE(frames[0].find(R"("role":"assistant")"), std::string::npos);
  EXPECT_NE(frames[1].find(R"("error")"), std::string::npos);
  EXPECT_EQ(frames[2], kDone);
  ASSERT_EQ(rig.settlements().size(), 1u);
}

}  // namespace

// The Responses stream task end to end over a fake provider: the frames the
// client receives, what "remember" is sent and when, how the attempt is
// settled, and what is published for replay.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/stream_task_support.h"
#include "responses_retention/retention.h"
#include "route_responses/stream.h"
#include "support/diag_capture.h"
#include "support/event_builders.h"

namespace {

using namespace stream_task_names;

struct Rig : StreamRig {
  boost::asio::awaitable<void> responses(respond::StreamTaskInputs inputs) {
    server::AppState state;
    state.bridge = bridge;
    return route_responses::stream_responses({std::move(inputs), std::move(state), 1700000000});
  }
  void run(ScriptedReply reply, std::vector<Event> buffered, bool lease = false) {
    start(responses(inputs(std::move(reply), std::move(buffered), lease))).get();
    frames = received();
  }
  bool sent(const std::string& part) const {
    return std::any_of(frames.begin(), frames.end(),
                       [&](const std::string& f) { return f.find(part) != std::string::npos; });
  }
  // "remember" and "settle", in the order they were called.
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    for (const auto& c : plane.calls()) {
      if (c.method == "remember" || c.method == "settle") out.push_back(c.method);
    }
    return out;
  }
  std::vector<std::string> frames;
};

// A provider that sends `text` and ends with finish reason "stop".
ScriptedReply answers(const std::string& text) {
  return ScriptedReply::chunked(200, {sse_step(compatible_chunk(R"({"content":")" + text + R"("})")),
                                      sse_step(compatible_chunk("{}", R"("stop")")), sse_step("[DONE]")});
}

TEST(ResponsesStream, StreamsRemembersBeforeSettlingAndPublishes) {
  DiagCapture diag;
  Rig rig;
  rig.run(answers("lo"), {ev::text("Hel")}, true);
  ASSERT_FALSE(rig.frames.empty());
  EXPECT_NE(rig.frames.front().find("event: response.created"), std::string::npos) << rig.frames.front();
  EXPECT_TRUE(rig.sent(R"("delta":"Hel")"));
  EXPECT_TRUE(rig.sent(R"("delta":"lo")"));
  EXPECT_NE(rig.frames.back().find("event: response.completed"), std::string::npos) << rig.frames.back();
  EXPECT_EQ(rig.order(), (std::vector<std::string>{"remember", "settle"}));
  EXPECT_EQ(rig.settlements(), std::vector<std::string>{"completed"});
  auto remembered = boost::json::parse(rig.plane.calls_of("remember").at(0).argument).as_object();
  EXPECT_EQ(remembered.at("request_id"), "r1");
  EXPECT_EQ(remembered.at("text"), "Hello");
  std::string body;
  ASSERT_TRUE(rig.published(&body));
  std::string delivered;
  for (const auto& f : rig.frames) delivered += f;
  EXPECT_EQ(body, delivered);
  EXPECT_TRUE(diag.taken().empty());
}

TEST(ResponsesStream, TheSealedCarrierIsRemembered) {
  Rig rig;
  rig.plane.reply("seal_reasoning_content", R"({"carrier":"SEALED"})");
  rig.run(answers("a"), {ev::reasoning_content("why")});
  ASSERT_EQ(rig.plane.calls_of("seal_reasoning_content").size(), 1u);
  auto sealing = boost::json::parse(rig.plane.calls_of("seal_reasoning_content")[0].argument).as_object();
  EXPECT_EQ(sealing.at("content"), "why");
  EXPECT_EQ(sealing.at("assistant_content"), "a");
  auto remembered = boost::json::parse(rig.plane.calls_of("remember").at(0).argument).as_object();
  EXPECT_EQ(remembered.at("reasoning_content_carrier"), "SEALED");
  EXPECT_EQ(rig.settlements(), std::vector<std::string>{"completed"});
}

// A continuation the control plane could not store does not take the
// answer from the client: it is delivered, settled and published.
TEST(ResponsesStream, ARememberFailureStillDeliversTheAnswer) {
  DiagCapture diag;
  Rig rig;
  rig.plane.fail("remember", 1);
  rig.run(answers("a"), {}, true);
  EXPECT_NE(rig.frames.back().find("event: response.completed"), std::string::npos);
  EXPECT_EQ(rig.settlements(), std::vector<std::string>{"completed"});
  EXPECT_TRUE(rig.published());
  ASSERT_EQ(diag.taken().size(), 1u);
  EXPECT_NE(diag.taken()[0].find("responses_continuation_not_remembered"), std::string::npos);
}

// Failed ends are neither remembered nor published; a refusal shown as a
// completion is not remembered either, but it is the answer, kept for replay
// as the whole answer of every route and mode is.
TEST(ResponsesStream, FailedEndsAreNeitherRememberedNorPublishedARefusalIsPublished) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::vector<Event> buffered;
    const char* settled;
    const char* last_frame;
    bool published;
  };
  const Case cases[] = {
      {"provider cut off", testing_support::cut_after({sse_step(compatible_chunk(R"({"content":"a"})"))}), {},
       "failed:transport", "event: response.failed", false},
      {"no terminal", ScriptedReply::of(200, ""), {ev::text("a")}, "failed:malformed_response",
       "event: response.failed", false},
      {"failed terminal", testing_support::open_ended({}), {ev::text("a"), ev::provider_failed()},
       "failed:provider_internal", "event: response.failed", false},
      {"refusal shown as a completion", testing_support::open_ended({}),
       {ev::refusal("no"), ev::failed(Failure::refusal(errors::RefusalReason::content_policy))}, "failed:refusal",
       "event: response.completed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture diag;
    Rig rig;
    rig.run(c.reply, c.buffered, true);
    ASSERT_FALSE(rig.frames.empty());
    EXPECT_NE(rig.frames.back().find(c.last_frame), std::string::npos) << rig.frames.back();
    EXPECT_EQ(rig.settlements(), std::vector<std::string>{c.settled});
    EXPECT_TRUE(rig.plane.calls_of("remember").empty());
    EXPECT_TRUE(rig.plane.calls_of("seal_reasoning_content").empty());
    EXPECT_EQ(rig.published(), c.published);
  }
}

// Tool calls or reasoning that cannot form a carrier are the provider's
// fault only when the answer would carry one: on a completion.
TEST(ResponsesStream, AnUnsealableCarrierFailsOnlyACompletion) {
  struct Case {
    const char* name;
    Event terminal;
    const char* settled;
    const char* last_frame;
  };
  const Case cases[] = {
      {"incomplete", ev::incomplete(), "incomplete", "event: response.incomplete"},
      {"completed", ev::completed(), "failed:malformed_response", "event: response.failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture diag;
    Rig rig;
    // Reasoning beside a tool call that never completed.
    rig.run(testing_support::open_ended({}),
            {ev::reasoning_content("thinking"), ev::tool_start(0, "call_1", "f"), c.terminal});
    ASSERT_FALSE(rig.frames.empty());
    EXPECT_NE(rig.frames.back().find(c.last_frame), std::string::npos) << rig.frames.back();
    EXPECT_EQ(rig.settlements(), std::vector<std::string>{c.settled});
    EXPECT_TRUE(rig.plane.calls_of("seal_reasoning_content").empty());
  }
}

// A call id started twice is the provider's malformed output whatever the
// answer's end, named by its own message, never the carrier's.
TEST(ResponsesStream, ACallIdStartedTwiceFailsTheStreamWhateverItsEnd) {
  for (const Event& terminal : {ev::incomplete(), ev::completed()}) {
    DiagCapture diag;
    Rig rig;
    rig.run(testing_support::open_ended({}),
            {ev::tool_start(0, "call_1", "f"), ev::tool_start(1, "call_1", "f"), terminal});
    ASSERT_FALSE(rig.frames.empty());
    EXPECT_NE(rig.frames.back().find("event: response.failed"), std::string::npos) << rig.frames.back();
    EXPECT_EQ(rig.settlements(), std::vector<std::string>{"failed:malformed_response"});
    const auto settle = boost::json::parse(rig.plane.calls_of("settle").at(0).argument).as_object();
    EXPECT_EQ(settle.at("failure").at("provider_detail"), "A Responses tool-call ID was started twice.");
    EXPECT_TRUE(rig.plane.calls_of("seal_reasoning_content").empty());
  }
}

}  // namespace

// The stream skeleton through its protocol interface, with a protocol whose
// encoder fails where the test says: the ends that real encoders reach only
// in rare streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "encode/frames.h"
#include "jsonio/budget.h"
#include "net/stream_task_support.h"
#include "support/diag_capture.h"
#include "support/event_builders.h"

namespace {

using events::Event;
using testing_support::DiagCapture;
using testing_support::StreamRig;
namespace ev = testing_support;
using namespace std::chrono_literals;

// Frames name what produced them: "start", the event kind's index, "error".
class ScriptedProtocol final : public respond::StreamProtocol {
 public:
  bool refuse_start = false;
  bool refuse_terminal = false;
  // Each fed text event takes this long and yields no frame.
  std::chrono::milliseconds slow_text{0};
  std::optional<errors::Failure> replacement;
  std::function<void(std::span<const Event>)> on_ending;
  bool frames_first = false;
  std::function<void()> on_failure_frames;
  // Bytes kept for each text event fed.
  std::uint64_t keeps_per_text = 0;
  // Frames held back at the terminal, or after each text, taken one at a
  // time.
  std::vector<std::string> held_at_end;
  std::vector<std::string> held_after_text;
  bool replays = false;

  // respond::StreamProtocol
  encode::FramesResult start() override {
    if (refuse_start) return common::unexpected(encode::invalid_provider_stream("no start"));
    return encode::Frames{"start"};
  }
  encode::FramesResult feed(const Event& event) override {
    if (event.is_terminal() && refuse_terminal) return common::unexpected(encode::invalid_provider_stream("no end"));
    if (event.is<Event::TextDelta>() && slow_text.count() > 0) {
      std::this_thread::sleep_for(slow_text);
      return encode::Frames{};
    }
    if (event.is_terminal()) {
      ended_ = true;
      held_.assign(held_at_end.begin(), held_at_end.end());
    }
    if (event.is<Event::TextDelta>()) held_.assign(held_after_text.begin(), held_after_text.end());
    return encode::Frames{"event " + std::to_string(static_cast<int>(event.kind()))};
  }
  std::uint64_t keeps(const Event& event) const override {
    return event.is<Event::TextDelta>() ? keeps_per_text : 0;
  }
  std::optional<std::uint64_t> held_frame_bytes() override {
    if (held_.empty()) return std::nullopt;
    return jsonio::string_bytes(held_.front().size());
  }
  std::string next_held_frame() override {
    std::string frame = std::move(held_.front());
    held_.erase(held_.begin());
    return frame;
  }
  encode::CandidateResult carrier_candidate() const override { return carrier_.candidate(); }
  void install_carrier(std::string) override {}
  bool seals(const Event&, const Event&) const override { return false; }
  std::optional<errors::Failure> replaced_outcome(const Event&, const std::optional<events::Usage>&) const override {
    return replacement;
  }
  boost::asio::awaitable<void> before_settlement(std::span<const Event> ending, respond::StreamRoom&) override {
    if (on_ending) on_ending(ending);
    co_return;
  }
  // Frames still held are let go, as the Responses protocol lets go of them.
  std::vector<std::string> failure_frames(const errors::Failure& failure) override {
    held_.clear();
    if (ended_) return {};
    ended_ = true;
    if (on_failure_frames) on_failure_frames();
    return {"error " + failure.safe_message};
  }
  bool replayable() const override { return replays; }
  bool failure_frames_first() const override { return frames_first; }

 private:
  encode::ReasoningCarrierState carrier_{encode::CallProtocol::chat};
  bool ended_ = false;
  std::vector<std::string> held_;
};

std::vector<std::string> exits(DiagCapture& diag) {
  std::vector<std::string> out;
  for (const auto& line : diag.taken()) {
    auto at = line.find(R"("reason":")");
    if (line.find("stream_delivery_end") != std::string::npos) {
      out.push_back(line.substr(at + 10, line.find('"', at + 10) - at - 10));
    }
  }
  return out;
}

TEST(StreamTask, EndsThroughTheProtocolsErrorFrames) {
  const std::string completed = "event " + std::to_string(static_cast<int>(events::EventKind::completed));
  struct Case {
    const char* name;
    bool refuse_start;
    bool refuse_terminal;
    std::vector<std::string> frames;
    std::vector<std::string> settled;
    std::vector<std::string> reasons;
  };
  const Case cases[] = {
      {"start refused", true, false, {"error gateway could not encode the provider stream"}, {"failed:internal"},
       {"provider_or_encoding_failure"}},
      // The settlement made stands; the client still learns the stream broke.
      {"terminal refused after settlement", false, true,
       {"start", "error gateway could not encode the provider stream"}, {"completed"}, {"terminal_encoding_failed"}},
      {"normal end", false, false, {"start", completed}, {"completed"}, {}},
  };
  for (const auto& c : cases) {
    DiagCapture diag;
    StreamRig rig;
    ScriptedProtocol protocol;
    protocol.refuse_start = c.refuse_start;
    protocol.refuse_terminal = c.refuse_terminal;
    rig.start(respond::run_stream_task(rig.inputs(testing_support::open_ended({}), {ev::completed()}), protocol))
        .get();
    EXPECT_EQ(rig.received(), c.frames) << c.name;
    EXPECT_EQ(rig.settlements(), c.settled) << c.name;
    EXPECT_EQ(exits(diag), c.reasons) << c.name;
  }
}

// A protocol chooses whether the client or the control plane learns of a
// failure first; either way both do, once.
TEST(StreamTask, FailureFramesGoBeforeOrAfterSettlementAsTheProtocolAsks) {
  for (const bool first : {true, false}) {
    StreamRig rig;
    ScriptedProtocol protocol;
    protocol.refuse_start = true;
    protocol.frames_first = first;
    std::size_t settled_before_frames = 99;
    protocol.on_failure_frames = [&] { settled_before_frames = rig.settlements().size(); };
    rig.start(respond::run_stream_task(rig.inputs(testing_support::open_ended({}), {ev::completed()}), protocol))
        .get();
    EXPECT_EQ(settled_before_frames, first ? 0u : 1u) << first;
    EXPECT_EQ(rig.settlements(), std::vector<std::string>{"failed:internal"}) << first;
    EXPECT_EQ(rig.received(), std::vector<std::string>{"error gateway could not encode the provider stream"}) << first;
  }
}

TEST(StreamTask, AReplacedOutcomeIsSettledWhileTheStreamEndsNormally) {
  StreamRig rig;
  ScriptedProtocol protocol;
  protocol.replacement = errors::Failure::empty_completion();
  rig.start(respond::run_stream_task(rig.inputs(testing_support::open_ended({}), {ev::completed()}), protocol)).get();
  EXPECT_EQ(rig.settlements(), std::vector<std::string>{"failed:empty_completion"});
  EXPECT_EQ(rig.received().size(), 2u);
}

TEST(StreamTask, TheEndingIsOfferedBeforeSettlementAndBeforeItsFrames) {
  StreamRig rig;
  ScriptedProtocol protocol;
  std::vector<events::EventKind> ending;
  std::size_t settled_before = 99;
  protocol.on_ending = [&](std::span<const Event> events) {
    for (const Event& e : events) ending.push_back(e.kind());
    settled_before = rig.settlements().size();
  };
  rig.start(respond::run_stream_task(rig.inputs(testing_support::open_ended({}), {ev::text("a"), ev::completed()}),
                                     protocol))
      .get();
  EXPECT_EQ(ending, std::vector<events::EventKind>{events::EventKind::completed});
  EXPECT_EQ(settled_before, 0u);
  EXPECT_EQ(rig.settlements(), std::vector<std::string>{"completed"});
}

TEST(StreamTask, TheDeadlineBetweenEventsCancelsAndOffersTheErrorFrame) {
  DiagCapture diag;
  StreamRig rig;
  ScriptedProtocol protocol;
  protocol.slow_text = 900ms;
  auto inputs = rig.inputs(testing_support::open_ended({}), {ev::text("a"), ev::completed()}, false, 64, 400ms);
  rig.start(respond::run_stream_task(std::move(inputs), protocol)).get();
  EXPECT_EQ(exits(diag), std::vector<std::string>{"delivery_deadline"});
  ASSERT_EQ(rig.settlements().size(), 1u);
  EXPECT_NE(rig.settlements()[0], "completed");
  auto frames = rig.received();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], "error gateway execution deadline exceeded");
}

// A settlement that ends after the request's deadline does not cut the answer
// it settled "completed": the terminal frames get the error frames' grace.
TEST(StreamTask, ASettlementPastTheDeadlineStillEndsTheStreamWhole) {
  StreamRig rig;
  ScriptedProtocol protocol;
  rig.plane.reply("settle", std::string("{}"), 600ms);
  auto inputs = rig.inputs(testing_support::open_ended({}), {ev::text("a"), ev::completed()}, false, 64, 300ms);
  rig.start(respond::run_stream_task(std::move(inputs), protocol)).get();
  EXPECT_EQ(rig.settlements(), std::vector<std::string>{"completed"});
  const std::string completed = "event " + std::to_string(static_cast<int>(events::EventKind::completed));
  auto frames = rig.received();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), completed);
}

const std::string kText = "event " + std::to_string(static_cast<int>(events::EventKind::text_delta));
const std::string kCompleted = "event " + std::to_string(static_cast<int>(events::EventKind::completed));

// What a protocol keeps of the answer is counted before each event is fed,
// and each frame it held back before it is built, that frame's charge
// lasting until the client has taken it, past the task's end. A keyed
// stream's frame is counted twice, its copy in the capture besides, and the
// published capture ends with the held frames in their order.
TEST(StreamTask, WhatIsKeptAndTheFramesThatShowItAreCountedUntilLetGo) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    StreamRig rig;
    ScriptedProtocol protocol;
    protocol.replays = true;
    protocol.keeps_per_text = 1000;
    protocol.held_at_end = {std::string(5000, 'x'), std::string(7000, 'y')};
    std::uint64_t at_the_end = 0;
    protocol.on_ending = [&](std::span<const Event>) { at_the_end = rig.body_bytes->held.load(); };
    auto inputs = rig.inputs(testing_support::open_ended({}),
                             {ev::text("a"), ev::text("b"), ev::text("c"), ev::completed()}, keyed);
    rig.start(respond::run_stream_task(std::move(inputs), protocol)).get();
    EXPECT_EQ(at_the_end, StreamRig::kKeptBytes + 3000);
    // The task is gone; the frames wait for the client, still counted.
    EXPECT_EQ(rig.body_bytes->held.load(),
              (keyed ? 2 : 1) * (jsonio::string_bytes(5000) + jsonio::string_bytes(7000)));
    const std::vector<std::string> frames{"start", kText, kText, kText, kCompleted, std::string(5000, 'x'),
                                          std::string(7000, 'y')};
    EXPECT_EQ(rig.received(), frames);
    EXPECT_EQ(rig.body_bytes->held.load(), 0u);
    EXPECT_EQ(rig.settlements(), std::vector<std::string>{"completed"});
    std::string body;
    EXPECT_EQ(rig.published(&body), keyed);
    if (keyed) {
      EXPECT_TRUE(body.ends_with(kCompleted + std::string(5000, 'x') + std::string(7000, 'y')));
    }
  }
}

// A wait for the room an answer's kept part needs that ends without it:
// one that could not fit even alone ends as the gateway's own refusal,
// settled so, with its line; one that waited its turn behind another
// request until the request's deadline ends as the deadline (the room
// might have come, the time could not). Nothing stays counted either way.
TEST(StreamTask, AWaitForRoomThatEndsWithoutItSaysWhy) {
  struct Case {
    const char* name;
    std::uint64_t room;       // the process's bound past what the rig keeps
    std::uint64_t keeps;      // kept for each text
    std::uint64_t elsewhere;  // held by another request meanwhile
    std::string settled;
    std::string last_frame;   // how the last frame begins
    bool over_budget_line;
  };
  const std::vector<Case> cases = {
      {"too large even alone", 2500, 1000, 0, "failed:unavailable", "error The gateway is holding", true},
      {"the deadline came first", 10000, 4000, 8000, "failed:timeout", "error gateway execution deadline exceeded",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture diag;
    StreamRig rig;
    rig.process_limit = StreamRig::kKeptBytes + c.room;
    ScriptedProtocol protocol;
    protocol.keeps_per_text = c.keeps;
    auto outside = std::make_shared<server::http::RequestAccount>(rig.process_limit, rig.body_bytes);
    if (c.elsewhere > 0) {
      ASSERT_TRUE(outside->charge(c.elsewhere));
    }
    auto inputs = rig.inputs(testing_support::open_ended({}), {ev::text("a"), ev::text("b"), ev::text("c"), ev::completed()},
                             false, 64, 600ms);
    rig.start(respond::run_stream_task(std::move(inputs), protocol)).get();
    EXPECT_EQ(rig.settlements(), std::vector<std::string>{c.settled});
    const auto frames = rig.received();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().rfind(c.last_frame, 0), 0u) << frames.back();
    bool over_budget_line = false;
    for (const auto& line : diag.taken()) over_budget_line |= line.find(R"("event":"reply_over_budget")") != std::string::npos;
    EXPECT_EQ(over_budget_line, c.over_budget_line);
    outside.reset();
    EXPECT_EQ(rig.body_bytes->held.load(), 0u);
  }
}

// A frame that finds no room waits for it, the client shown keep-alives,
// and goes out once another request gives room back.
TEST(StreamTask, AHeldFrameWaitsForRoomGivenBack) {
  StreamRig rig;
  rig.process_limit = StreamRig::kKeptBytes + 10000;
  ScriptedProtocol protocol;
  protocol.replays = true;
  protocol.held_at_end = {std::string(5000, 'x')};
  auto outside = std::make_shared<server::http::RequestAccount>(rig.process_limit, rig.body_bytes);
  ASSERT_TRUE(outside->charge(8000));
  auto inputs = rig.inputs(testing_support::open_ended({}), {ev::text("a"), ev::completed()});
  const auto began = std::chrono::steady_clock::now();
  auto task = rig.start(respond::run_stream_task(std::move(inputs), protocol));
  std::this_thread::sleep_for(1200ms);
  outside.reset();
  task.get();
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1200ms);
  const auto frames = rig.received();
  ASSERT_GE(frames.size(), 5u);
  EXPECT_EQ(frames.back(), std::string(5000, 'x'));
  EXPECT_NE(std::find(frames.begin(), frames.end(), ": keepalive\n\n"), frames.end());
  EXPECT_EQ(rig.settlements(), std::vector<std::string>{"completed"});
}

// A client gone by the time the end goes out is logged once, and the frames
// still held are not built.
TEST(StreamTask, AClientGoneAtTheEndIsLoggedOnce) {
  DiagCapture diag;
  StreamRig rig;
  ScriptedProtocol protocol;
  protocol.replays = true;
  protocol.held_at_end = {"x", "y"};
  protocol.on_ending = [&](std::span<const Event>) { rig.client_end->close(); };
  rig.start(respond::run_stream_task(rig.inputs(testing_support::open_ended({}), {ev::completed()}), protocol)).get();
  EXPECT_EQ(exits(diag), std::vector<std::string>{"terminal_delivery_closed_or_deadline"});
}

// A client that reads nothing by the deadline ends the stream at a held
// frame as at any other: in the middle it is cut short, its error frame
// offered, at the end its last frames are left undelivered; never as the
// gateway's want of room, and nothing stays counted.
TEST(StreamTask, AClientThatDoesNotReadEndsTheStreamAtAHeldFrameAsAtAnyOther) {
  struct Case {
    const char* name;
    bool at_end;
    // The channel's chunks, filled before the held frame is taken.
    std::size_t capacity;
    std::chrono::milliseconds reads_after;
    std::string exit;
    std::vector<std::string> frames;
  };
  const std::vector<Case> cases = {
      {"after a text", false, 2, 900ms, "subscriber_closed_or_delivery_deadline",
       {"start", kText, "error gateway execution deadline exceeded"}},
      {"at the end", true, 3, 1600ms, "terminal_delivery_closed_or_deadline", {"start", kText, kCompleted}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture diag;
    StreamRig rig;
    ScriptedProtocol protocol;
    protocol.replays = true;
    (c.at_end ? protocol.held_at_end : protocol.held_after_text) = {std::string(5000, 'x')};
    auto inputs = rig.inputs(testing_support::open_ended({}), {ev::text("a"), ev::completed()}, false, c.capacity,
                             500ms);
    auto done = rig.start(respond::run_stream_task(std::move(inputs), protocol));
    std::this_thread::sleep_for(c.reads_after);
    EXPECT_EQ(rig.received(), c.frames);
    done.get();
    EXPECT_EQ(exits(diag), std::vector<std::string>{c.exit});
    ASSERT_EQ(rig.settlements().size(), 1u);
    EXPECT_EQ(rig.settlements()[0] == "completed", c.at_end) << rig.settlements()[0];
    EXPECT_NE(rig.settlements()[0], "failed:unavailable");
    EXPECT_EQ(rig.body_bytes->held.load(), 0u);
  }
}

// The head's `settling` flag tells a reader with a deadline of its own (a
// WebSocket session) to wait for the terminal frames: it rises once the
// provider has finished and the final settle begins, never for a stream cut
// at its deadline.
TEST(StreamTask, TheSettlingFlagRisesAsTheFinalSettleBegins) {
  struct Case {
    const char* name;
    std::chrono::milliseconds slow_text;
    std::chrono::steady_clock::duration deadline;
    bool raised;
  };
  const std::vector<Case> cases = {
      {"an answer settled", 0ms, std::chrono::seconds(20), true},
      {"a stream cut at its deadline", 900ms, 400ms, false},
  };
  for (const Case& c : cases) {
    StreamRig rig;
    ScriptedProtocol protocol;
    protocol.slow_text = c.slow_text;
    std::optional<bool> raised_before_settlement;
    protocol.on_ending = [&](std::span<const Event>) { raised_before_settlement = rig.settling->is_set(); };
    auto inputs = rig.inputs(testing_support::open_ended({}), {ev::text("a"), ev::completed()}, false, 64, c.deadline);
    rig.start(respond::run_stream_task(std::move(inputs), protocol)).get();
    EXPECT_EQ(rig.settling->is_set(), c.raised) << c.name;
    if (c.raised) {
      EXPECT_EQ(raised_before_settlement, std::optional<bool>(false)) << c.name;
      EXPECT_EQ(rig.settlements(), std::vector<std::string>{"completed"}) << c.name;
    }
  }
}

}  // namespace

// Events the provider sent together reach the connection together: the
// writer, woken by the first frame, finds the frames of every event already
// received queued behind it, so that they leave in one write.
TEST(StreamTask, FramesOfEventsInHandAreQueuedBeforeTheWriterRuns) {
  StreamRig rig;
  ScriptedProtocol protocol;
  std::string body;
  for (const char* text : {"a", "b", "c"}) {
    body += "data: " + testing_support::compatible_chunk(std::string(R"({"content":")") + text + R"("})") + "\n\n";
  }
  auto inputs = rig.inputs(testing_support::open_ended({{0ms, body}}));
  // The loop reads the provider's bytes while no one pulls them.
  std::this_thread::sleep_for(200ms);
  std::vector<std::string> batch;
  auto writer = [&]() -> boost::asio::awaitable<void> {
    server::http::BodyChunk chunk;
    if (co_await rig.client_end->receive(chunk) != server::http::BodyReceiver::Status::chunk) co_return;
    batch.emplace_back(chunk.bytes());
    while (rig.client_end->try_receive(chunk)) batch.emplace_back(chunk.bytes());
    // The client leaves: the task ends without a terminal.
    rig.client_end->close();
  };
  auto written = rig.start(writer());
  rig.start(respond::run_stream_task(std::move(inputs), protocol)).get();
  written.get();
  const std::string text = "event " + std::to_string(static_cast<int>(events::EventKind::text_delta));
  EXPECT_EQ(batch, (std::vector<std::string>{"start", text, text, text}));
  EXPECT_EQ(rig.settlements(), std::vector<std::string>{"failed:cancelled"});
}

// What a stream keeps of its request stays charged to the request's
// account while the stream runs, past its handler, and is given back
// exactly once however the stream ends: whole, cut by its client, or cut
// at its deadline.
TEST(StreamTask, TheRequestsChargeLastsUntilTheStreamEnds) {
  enum class End { whole, client_leaves, deadline };
  for (const End end : {End::whole, End::client_leaves, End::deadline}) {
    std::shared_ptr<server::http::BodyBytes> counted;
    {
      StreamRig rig;
      counted = rig.body_bytes;
      ScriptedProtocol protocol;
      std::vector<Event> buffered = {ev::text("a")};
      if (end == End::whole) buffered.push_back(ev::completed());
      auto inputs = rig.inputs(testing_support::open_ended({}), std::move(buffered), false, 64,
                               end == End::deadline ? 300ms : 20s);
      std::uint64_t while_open = 0;
      protocol.on_ending = [&](std::span<const Event>) { while_open = counted->held.load(); };
      auto task = rig.start(respond::run_stream_task(std::move(inputs), protocol));
      if (end != End::whole) {
        std::this_thread::sleep_for(100ms);
        while_open = counted->held.load();
      }
      if (end == End::client_leaves) {
        rig.rt.run([&]() -> boost::asio::awaitable<void> {
          rig.client_end->close();
          co_return;
        }());
      }
      task.get();
      EXPECT_EQ(counted->held.load(), 0u) << static_cast<int>(end);
      EXPECT_EQ(while_open, StreamRig::kKeptBytes) << static_cast<int>(end);
    }
    EXPECT_EQ(counted->held.load(), 0u) << static_cast<int>(end);
    EXPECT_EQ(counted->released.load(), StreamRig::kKeptBytes) << static_cast<int>(end);
  }
}

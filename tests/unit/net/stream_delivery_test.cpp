// Stream delivery on the run time: bounded sends, keep-alives during a
// silent provider without losing its pending read, a client that leaves
// with and without a replay lease, and the stream ends (settlement, the
// Responses failure frames, the terminal behind the replay publication).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "events/event.h"
#include "net/net_support.h"
#include "net/scripted_bridge.h"
#include "replay/store/store.h"
#include "respond/stream_delivery/delivery.h"
#include "respond/stream_end.h"
#include "settlement/guard/guard.h"
#include "support/diag_capture.h"
#include "support/responses_frames.h"

namespace {

using boost::asio::awaitable;
using events::Event;
using respond::stream_delivery::ClientGone;
using respond::stream_delivery::Delivery;
using respond::stream_delivery::kKeepAlive;
using respond::stream_delivery::Next;
using server::http::BodyChunk;
using server::http::BodyReceiver;
using server::http::BodySender;
using testing_support::ScriptedPlane;
using testing_support::TestRuntime;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Fixed once during static initialisation, an hour ahead, so a send given this deadline is decided
// by room and by the client, not by time.
const Clock::time_point kFar = Clock::now() + 1h;

// Everything queued so far, without waiting for more.
std::vector<std::string> queued(TestRuntime& rt, BodyReceiver& rx, std::size_t n) {
  // The loop ends after n chunks or at the first status that is not a chunk. While the sender is
  // alive, callers pass the exact number queued so that receive has something to return; once the
  // sender is gone a generous n such as 10 or 100 is only a cap.
  return rt.run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      BodyChunk c;
      if (co_await rx.receive(c) != BodyReceiver::Status::chunk) break;
      out.emplace_back(c.bytes());
    }
    co_return out;
  });
}

// A relay pull that answers after `silence`; counts its starts and whether
// it was cancelled.
struct ScriptedPull {
  Clock::duration silence;
  std::atomic<int> starts{0};
  std::atomic<bool> cancelled{false};

  // The returned closure holds a bare pointer to this object, so the object must outlive the pull
  // and the coroutine it starts.
  respond::stream_delivery::Pull pull() {
    return [this]() -> awaitable<relay::Pulled> {
      ++starts;
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, silence);
      // as_tuple hands back the error code as a value instead of throwing, so a cancelled wait
      // still reaches the line that records it.
      auto [ec] = co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) cancelled = true;
      co_return relay::Pulled(std::optional<Event>(Event(Event::Completed{})));
    };
  }
};

TEST(SendBounded, QueuesOnlyWithRoomBeforeTheDeadlineAndAClient) {
  TestRuntime rt(1);
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t prefill;
    bool close;
    Clock::duration deadline;
    bool sent;
  };
  // The deadline is an offset from the moment just before the send, so -1ms has already passed. In
  // the last row the single slot is prefilled and nobody reads, so the send can only give up after
  // 50 ms.
  const Case cases[] = {
      {"room", 2, 0, false, 1h, true},
      {"deadline already passed, room left", 2, 0, false, -1ms, false},
      {"client gone", 2, 0, true, 1h, false},
      {"full until the deadline", 1, 1, false, 50ms, false},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = server::http::make_body_channel(c.capacity);
    for (std::size_t i = 0; i < c.prefill; ++i) EXPECT_TRUE(tx.try_send(BodyChunk(std::string("x"))));
    // Closing the receiving end is how these tests make the client leave.
    if (c.close) rx->close();
    const auto deadline = Clock::now() + c.deadline;
    EXPECT_EQ(rt.run([&] { return respond::send_bounded(tx, BodyChunk(std::string("c")), deadline); }),
              c.sent)
        << c.name;
    // A closed receiver is not drained. For the others the expected count is the prefill plus the
    // chunk if sent: 0 + 1 for "room", 1 + 0 for the full channel.
    if (!c.close) {
      // Only a queued chunk reaches the client.
      auto got = queued(rt, *rx, c.prefill + (c.sent ? 1 : 0));
      EXPECT_EQ(got.size(), c.prefill + (c.sent ? 1 : 0)) << c.name;
    }
  }
}

TEST(DeliverySend, ALeaseKeepsTheStreamGoingWithoutAClient) {
  TestRuntime rt(1);
  for (bool lease : {false, true}) {
    auto [tx, rx] = server::http::make_body_channel();
    // Set ten seconds back so that the time of the first send is clearly later than the value the
    // delivery was built with.
    const auto started = Clock::now() - 10s;
    Delivery d(started, std::move(tx), lease);
    EXPECT_TRUE(rt.run([&]() -> awaitable<bool> { co_return co_await d.send(BodyChunk(std::string("a")), kFar); }));
    EXPECT_GT(d.last_send(), started);
    const auto sent_at = d.last_send();
    rx->close();
    // With the client gone the answer equals the lease flag and must stay the same on repeated
    // sends. None of them moves last_send, because nothing was queued.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(rt.run([&] { return d.send(BodyChunk(std::string("b")), kFar); }), lease) << lease;
    }
    EXPECT_EQ(d.last_send(), sent_at);
  }
  // A deadline that has passed refuses even with room and a lease.
  auto [tx, rx] = server::http::make_body_channel();
  // The lease is held and the fresh channel is empty, which leaves the passed deadline as the only
  // ground for refusal.
  Delivery d(Clock::now(), std::move(tx), true);
  EXPECT_FALSE(rt.run([&] { return d.send(BodyChunk(std::string("a")), Clock::now() - 1ms); }));
}

TEST(DeliveryNext, KeepsAliveOncePerSecondOfSilenceWithoutRestartingTheRead) {
  TestRuntime rt(1);
  auto [tx, rx] = server::http::make_body_channel();
  {
    Delivery d(Clock::now(), std::move(tx), false);
    // Silence of 2.5 s spans the one-second marks at 1 s and 2 s but not 3 s, hence exactly two
    // keep-alives in the body below.
    ScriptedPull p{2500ms};
    Next next = rt.run([&] { return d.next_from(p.pull()); });
    ASSERT_TRUE(std::holds_alternative<Event>(next));
    EXPECT_TRUE(std::get<Event>(next).is<Event::Completed>());
    // One start means that the same pending read was waited on across both keep-alives; starting
    // it anew each second would never get through 2.5 s of silence.
    EXPECT_EQ(p.starts.load(), 1);
    EXPECT_FALSE(p.cancelled.load());
  }
  // The delivery is gone: the body ends after what it queued.
  EXPECT_EQ(queued(rt, *rx, 10), (std::vector<std::string>(2, std::string(kKeepAlive))));
}

TEST(DeliveryNext, AFullChannelSkipsKeepAlivesAndLosesNothing) {
  TestRuntime rt(1);
  auto [tx, rx] = server::http::make_body_channel(1);
  {
    // This chunk takes the only slot, so the keep-alive due at 1 s finds no room before the pull
    // answers at 1.5 s.
    ASSERT_TRUE(tx.try_send(BodyChunk(std::string("data"))));
    const auto started = Clock::now();
    Delivery d(started, std::move(tx), false);
    ScriptedPull p{1500ms};
    Next next = rt.run([&] { return d.next_from(p.pull()); });
    EXPECT_TRUE(std::holds_alternative<Event>(next));
    // The skipped keep-alive still counts as a send: the timer re-arms.
    EXPECT_GE(d.last_send(), started + 1s);
    EXPECT_EQ(p.starts.load(), 1);
  }
  // The body holds just the chunk queued beforehand: the skipped keep-alive was neither queued
  // late nor allowed to displace it.
  EXPECT_EQ(queued(rt, *rx, 10), (std::vector<std::string>{"data"}));
}

TEST(DeliveryNext, AClientLeavingEndsTheWaitUnlessALeaseIsHeld) {
  TestRuntime rt(1);
  for (bool lease : {false, true}) {
    auto [tx, rx] = server::http::make_body_channel();
    Delivery d(Clock::now(), std::move(tx), lease);
    // With a lease the pull answers at 400 ms, well after the client leaves at 100 ms, so the wait
    // has to survive the departure. Without one, 30 s ensures that only the departure can end the
    // wait.
    ScriptedPull p{lease ? 400ms : 30s};
    // The thread keeps its own copy of the shared pointer to the receiver.
    std::thread leave([receiver = rx] {
      std::this_thread::sleep_for(100ms);
      receiver->close();
    });
    Next next = rt.run([&] { return d.next_from(p.pull()); });
    // Joined before any check, since destroying a thread that is still joinable terminates the
    // process.
    leave.join();
    if (lease) {
      EXPECT_TRUE(std::holds_alternative<Event>(next));
      EXPECT_FALSE(p.cancelled.load());
    } else {
      EXPECT_TRUE(std::holds_alternative<ClientGone>(next));
      // The pending read was dropped, and had ended before `next` returned.
      EXPECT_TRUE(p.cancelled.load());
    }
    EXPECT_EQ(p.starts.load(), 1);
  }
}

TEST(DeliveryNext, AnswersTheRelaysFailureAndEnd) {
  TestRuntime rt(1);
  auto [tx, rx] = server::http::make_body_channel();
  Delivery d(Clock::now(), std::move(tx), false);
  auto failure = errors::Failure::make(errors::FailureClass::cancelled, "boom");
  // Both pulls run on the same delivery: an error from the relay comes back as the Failure itself,
  // while an empty optional, the relay's plain end, becomes RelayEnd.
  Next failed = rt.run([&] {
    return d.next_from([&]() -> awaitable<relay::Pulled> { co_return relay::Pulled(common::unexpected(failure)); });
  });
  ASSERT_TRUE(std::holds_alternative<errors::Failure>(failed));
  EXPECT_EQ(std::get<errors::Failure>(failed), failure);
  Next ended = rt.run([&] {
    return d.next_from([]() -> awaitable<relay::Pulled> { co_return relay::Pulled(std::optional<Event>()); });
  });
  EXPECT_TRUE(std::holds_alternative<respond::stream_delivery::RelayEnd>(ended));
}

// Member order matters: start() is called on plane while bridge is initialised, so plane must be
// declared first, and it is then destroyed after this pointer to the bridge.
struct Plane {
  TestRuntime rt{1};
  ScriptedPlane plane;
  std::shared_ptr<bridge::Bridge> bridge = plane.start();
  std::shared_ptr<settlement::ActiveCounter> active = std::make_shared<settlement::ActiveCounter>(0);
};

// A recorded terminal decides the outcome even when the stream was cut short, as the
// StopSequenceMatched row shows. Without a terminal, the early flag separates a failed settlement
// from no call at all.
TEST(SettleStreamEnd, SettlesByTheTerminalOrAsCancelledWhenCutShort) {
  struct Case {
    std::optional<Event> terminal;
    bool early;
    const char* outcome;  // null: no call
    bool with_failure;
  };
  const Case cases[] = {
      {Event(Event::Completed{}), false, "completed", false},
      {Event(Event::StopSequenceMatched{"END"}), true, "completed", false},
      {Event(Event::PausedTurn{}), false, "completed", false},
      {Event(Event::Incomplete{}), false, "incomplete", false},
      {Event(Event::Failed{errors::Failure::make(errors::FailureClass::unavailable, "down")}),
       false, "failed", true},
      {std::nullopt, true, "failed", true},  // cancelled: no terminal was recorded
      {std::nullopt, false, nullptr, false},
  };
  for (const auto& c : cases) {
    // A fresh plane for each case keeps the recorded calls down to those of that case.
    Plane p;
    settlement::AttemptGuard guard(p.bridge, p.active, "r1", Clock::now());
    guard.rebind("a1");
    EXPECT_TRUE(p.rt.run([&] {
      return respond::settle_stream_end(guard, c.terminal, {"t"}, std::nullopt, c.early);
    }));
    auto calls = p.plane.calls();
    if (c.outcome == nullptr) {
      EXPECT_TRUE(calls.empty());
      // This guard was never settled, so it is disarmed by hand before it goes out of scope.
      guard.disarm_finalized();
      continue;
    }
    // Fatal on purpose, because the next line reads calls[0].
    ASSERT_EQ(calls.size(), 1u) << c.outcome;
    auto arg = boost::json::parse(calls[0].argument).as_object();
    EXPECT_EQ(arg.at("outcome"), c.outcome);
    EXPECT_EQ(arg.at("failure").is_null(), !c.with_failure) << c.outcome;
    EXPECT_EQ(arg.at("finalize"), true);
  }
}

TEST(EmitResponsesFailure, SendsTheFailedFramesOnlyBeforeTheTerminal) {
  TestRuntime rt(1);
  auto failure = errors::Failure::make(errors::FailureClass::unavailable, "down");
  auto enc = testing_support::responses_encoder();
  ASSERT_TRUE(enc.start());
  auto [tx, rx] = server::http::make_body_channel();
  rt.run([&] { return respond::emit_responses_failure(enc, failure, tx, kFar); });
  // The first call brought the encoder to its terminal, which is what makes the second call below
  // add nothing.
  EXPECT_TRUE(enc.terminal());
  rt.run([&] { return respond::emit_responses_failure(enc, failure, tx, kFar); });
  // An encoder that refuses the event (never started) sends nothing.
  auto unstarted = testing_support::responses_encoder();
  rt.run([&] { return respond::emit_responses_failure(unstarted, failure, tx, kFar); });
  { BodySender gone(std::move(tx)); }
  auto frames = queued(rt, *rx, 100);
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames.back().find("response.failed"), std::string::npos);
  std::size_t failed = 0;
  // Each frame adds 0 or 1, so a frame naming the event more than once still counts as one.
  for (const auto& f : frames) failed += f.find("response.failed") != std::string::npos;
  EXPECT_EQ(failed, 1u);
}

// The same key every time, so a later claim on a store meets the entry that an earlier lease owned
// or published.
replay::ReplayKey key() { return replay::ReplayKey{"org", "id", "chat", "rev", "op", "b1", std::nullopt}; }

std::optional<replay::OwnerLease> lease_of(const std::shared_ptr<replay::ReplayStore>& store) {
  auto claim = store->claim(key());
  EXPECT_TRUE(claim && std::holds_alternative<replay::OwnerLease>(*claim));
  return std::move(std::get<replay::OwnerLease>(*claim));
}

// A keyed stream's capture, its final frames appended, is published whole;
// past the store's bound on one response, or given up before, the lease is
// abandoned with one line.
TEST(PublishCapture, PublishesTheCaptureOrGivesTheEntryUp) {
  testing_support::DiagCapture diag;
  // Names and values count without separators: 26 bytes here plus 32 for the content type give an
  // overhead of 58.
  const respond::HeaderPairs headers = {{"x-request-id", "r9"}, {"x-gateway-x", "1"}};
  // The capture bound is the store's own bound on one response, content
  // type and headers included: an answer exactly at it is published.
  const std::size_t overhead = std::string_view("text/event-stream; charset=utf-8").size() +
                               std::string_view("x-request-idr9x-gateway-x1").size();
  // Appends "a" and "bc" through capture_chunk, so the finished capture is three bytes longer than
  // `captured`, provided that it stays intact.
  const auto with_frames = [](std::size_t captured, bool& intact) {
    std::string capture(captured, 'x');
    for (const char* frame : {"a", "bc"}) respond::capture_chunk(capture, intact, frame);
    return capture;
  };
  auto big = replay::ReplayStore::create();
  {
    auto lease = lease_of(big);
    bool intact = true;
    // The filler, the three frame bytes and the overhead add up to exactly kReplayCaptureLimit.
    std::string capture = with_frames(respond::kReplayCaptureLimit - overhead - 3, intact);
    respond::publish_capture(lease, capture, intact, headers);
    EXPECT_FALSE(lease);
    EXPECT_TRUE(capture.empty());
    auto claim = big->claim(key());
    ASSERT_TRUE(claim && std::holds_alternative<replay::SharedResponse>(*claim));
    const auto& stored = *std::get<replay::SharedResponse>(*claim);
    EXPECT_EQ(stored.stored_size(), respond::kReplayCaptureLimit);
    // One filler byte followed by the frames shows that they were appended last and in order.
    EXPECT_EQ(stored.body.substr(stored.body.size() - 4), "xabc");
    EXPECT_EQ(stored.content_type, "text/event-stream; charset=utf-8");
    EXPECT_EQ(stored.headers, headers);
    EXPECT_EQ(stored.status, 200);
  }
  EXPECT_TRUE(diag.taken().empty());

  // The first row ends at the limit plus one byte, since 3 are added where only 2 were left. The
  // last stays far below the capture limit, but its 103 bytes exceed the store's 50, so the
  // refusal comes from the store.
  struct Case {
    const char* name;
    std::size_t captured;
    bool intact;
    std::uint64_t store_bytes;
    const char* reason;
  };
  // Publication given up: the lease is abandoned with a line. A store that
  // refuses the stream is logged as it is for a held answer.
  const Case given_up[] = {
      {"one byte over", respond::kReplayCaptureLimit - overhead - 2, true, respond::kReplayCaptureLimit,
       R"("reason":"replay_capture_overflow")"},
      {"given up before", 0, false, 1024, R"("reason":"replay_capture_overflow")"},
      {"store refuses", 100, true, 50, R"("event":"replay_publication_failed","request_id":"r9","code":)"},
  };
  for (const auto& c : given_up) {
    testing_support::DiagCapture lines;
    auto store = replay::ReplayStore::create({4096, c.store_bytes, 1h});
    auto lease = lease_of(store);
    bool intact = c.intact;
    std::string capture = with_frames(c.captured, intact);
    respond::publish_capture(lease, capture, intact, headers);
    EXPECT_FALSE(lease) << c.name;
    // Nothing published: the next claim owns the entry afresh.
    auto claim = store->claim(key());
    EXPECT_TRUE(claim && std::holds_alternative<replay::OwnerLease>(*claim)) << c.name;
    auto taken = lines.taken();
    // Fatal on purpose, because taken[0] is read next.
    ASSERT_EQ(taken.size(), 1u) << c.name;
    EXPECT_NE(taken[0].find(c.reason), std::string::npos) << taken[0];
    // The id in the line matches the x-request-id value among the headers passed to
    // publish_capture.
    EXPECT_NE(taken[0].find("r9"), std::string::npos) << taken[0];
  }
}

}  // namespace

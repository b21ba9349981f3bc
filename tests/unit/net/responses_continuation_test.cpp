// Handing a Responses output's memory to a scripted control plane: one
// "remember" call with the exact argument, none for a refused or overflowed
// output, and the plane's error passed back unchanged; the argument counted
// before it is written, and not sent when it cannot be.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "events/event.h"
#include "jsonio/budget.h"
#include "net/net_support.h"
#include "net/scripted_bridge.h"
#include "responses_retention/continuation/continuation.h"

namespace {

using boost::asio::awaitable;
using events::Event;
using responses_retention::ResponsesRetention;
using testing_support::PlaneCall;
using testing_support::ScriptedPlane;
using testing_support::TestRuntime;

// Room that grants up to `most` bytes, keeping each size asked.
struct Room final : responses_retention::ArgumentRoom {
  std::uint64_t most = UINT64_MAX;
  std::vector<std::uint64_t> asked;
  awaitable<bool> cover(std::uint64_t total) override {
    asked.push_back(total);
    co_return total <= most;
  }
};

struct Fixture {
  TestRuntime rt;
  ScriptedPlane plane;
  server::AppState state;
  Room room;
  Fixture() { state.bridge = plane.start(); }
  // The call's error code, or "" on success.
  std::string remember(const ResponsesRetention& retention, const std::optional<std::string>& carrier) {
    return rt.run([&]() -> awaitable<std::string> {
      auto done = co_await responses_retention::remember_continuation(
          state, "req_1", retention, carrier, std::chrono::steady_clock::now() + std::chrono::hours(1), room);
      co_return done ? std::string() : done.error().code;
    });
  }
};

TEST(ResponsesContinuation, SendsTheArgumentOnceAndIgnoresTheReply) {
  Fixture f;
  f.plane.reply("remember", std::string("not json at all"));
  ResponsesRetention retention;
  retention.track(Event::TextDelta{"hello"});
  EXPECT_EQ(f.remember(retention, std::string("c1")), "");
  EXPECT_EQ(f.plane.calls(),
            (std::vector<PlaneCall>{{"remember", responses_retention::remember_argument("req_1", retention, "c1")}}));
}

// The text is counted before it is written, then with the interpreter's
// copy (at the width of the widest character) before it is handed on, and
// given back once the call returns; an argument the room refuses is never
// sent, answered as the gateway's own refusal.
TEST(ResponsesContinuation, TheArgumentIsCountedBeforeItIsMadeAndHandedOn) {
  ResponsesRetention retention;
  retention.track(Event::TextDelta{std::string(1000, 'a') + "\U0001F600"});
  const std::string argument = responses_retention::remember_argument("req_1", retention, std::nullopt);
  const std::uint64_t text = jsonio::string_bytes(argument.size());
  const std::uint64_t handed_on = bridge::handed_on_bytes(argument);
  EXPECT_GE(handed_on, text + 4 * (argument.size() - 3));

  Fixture f;
  f.plane.reply("remember", std::string("{}"));
  EXPECT_EQ(f.remember(retention, std::nullopt), "");
  EXPECT_EQ(f.room.asked, (std::vector<std::uint64_t>{text, handed_on, 0}));

  for (const std::uint64_t most : {text - 1, handed_on - 1}) {
    Fixture refused;
    refused.room.most = most;
    EXPECT_EQ(refused.remember(retention, std::nullopt), "gateway_unavailable");
    EXPECT_TRUE(refused.plane.calls().empty());
  }
}

TEST(ResponsesContinuation, RefusedOrOverflowedOutputIsNotRemembered) {
  Fixture f;
  ResponsesRetention refused;
  refused.track(Event::TextDelta{"hello"});
  refused.track(Event::RefusalDelta{"n"});
  ResponsesRetention overflowed;
  overflowed.track(Event::ThinkingDelta{0, std::string(responses_retention::kRetentionBudget + 1, 't')});
  ASSERT_TRUE(overflowed.overflowed());
  EXPECT_EQ(f.remember(refused, std::nullopt), "");
  EXPECT_EQ(f.remember(overflowed, std::nullopt), "");
  EXPECT_TRUE(f.plane.calls().empty());
}

TEST(ResponsesContinuation, PlaneErrorIsReturnedWithoutRetry) {
  Fixture f;
  f.plane.fail("remember", 1);
  EXPECT_EQ(f.remember(ResponsesRetention{}, std::nullopt), "internal_error");
  EXPECT_EQ(f.plane.calls_of("remember").size(), 1u);
}

}  // namespace

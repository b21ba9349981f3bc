// Handing a Responses output's memory to a scripted control plane: one
// "remember" call with the exact argument, none for a refused or overflowed
// output, and the plane's error passed back unchanged.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "events/event.h"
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

struct Fixture {
  TestRuntime rt;
  ScriptedPlane plane;
  server::AppState state;
  Fixture() { state.bridge = plane.start(); }
  // The call's error code, or "" on success.
  std::string remember(const ResponsesRetention& retention, const std::optional<std::string>& carrier) {
    return rt.run([&]() -> awaitable<std::string> {
      auto done = co_await responses_retention::remember_continuation(state, "req_1", retention, carrier,
                                                                           std::chrono::steady_clock::now() + std::chrono::hours(1));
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

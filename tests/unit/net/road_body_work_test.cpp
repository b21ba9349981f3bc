// Work over a whole request body runs where its size says: a small body's
// on the loop that reads it, a large body's as one job on a pool thread,
// the caller resuming on its own loop either way.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "net/net_support.h"
#include "net/scripted_body.h"
#include "net/scripted_bridge.h"
#include "respond/respond.h"
#include "route_road/road.h"
#include "runtime/blocking.h"

namespace {

// Where the body's work last ran: the loop of the thread that ran it (none
// on a pool thread).
std::atomic<runtime::Loop*> g_judged_on{nullptr};
std::atomic<bool> g_judged{false};

// A reservation runs inside the body's one job, with its checks.
std::uint64_t noting_reservation(std::string_view body, const server::http::Headers&) {
  g_judged_on = runtime::current_loop();
  g_judged = true;
  return body.size();
}

// A JSON body of exactly `bytes` bytes whose text mixes 2-, 3- and 4-byte
// characters.
std::string body_of(std::size_t bytes) {
  std::string body = "{\"content\":\"";
  const std::string unit = "\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80 ";
  while (body.size() + unit.size() + 2 <= bytes) body += unit;
  body.append(bytes - body.size() - 2, 'a');
  return body + "\"}";
}

struct Judged {
  bool read = false;
  runtime::Loop* caller_before = nullptr;
  runtime::Loop* caller_after = nullptr;
};

TEST(RoadBodyWork, ALargeBodyIsJudgedInOneJobOnAPoolThread) {
  testing_support::TestRuntime rt(1);
  testing_support::ScriptedPlane plane;
  plane.otherwise("{}");
  server::AppState state;
  state.bridge = plane.start();
  route_road::Surface surface;
  surface.key = respond::bearer_key;
  surface.render = respond::error_response;
  for (const std::size_t bytes : {runtime::kInlineWorkBytes, runtime::kInlineWorkBytes + 1}) {
    testing_support::ScriptedBody source({body_of(bytes)}, std::nullopt);
    server::http::Request request;
    request.headers.add("authorization", "Bearer sk-work");
    request.body = &source;
    g_judged = false;
    const Judged judged = rt.run([&]() -> boost::asio::awaitable<Judged> {
      Judged j;
      j.caller_before = runtime::current_loop();
      auto caller = co_await route_road::read_caller(state, request, surface,
                                                     route_road::Clock::now() + std::chrono::seconds(10),
                                                     route_road::BodyUse::read, noting_reservation);
      j.caller_after = runtime::current_loop();
      j.read = caller.has_value() && caller->body.size() == bytes;
      co_return j;
    });
    EXPECT_TRUE(judged.read) << bytes;
    ASSERT_TRUE(g_judged.load()) << bytes;
    ASSERT_NE(judged.caller_before, nullptr);
    EXPECT_EQ(judged.caller_after, judged.caller_before) << bytes;
    if (bytes > runtime::kInlineWorkBytes) EXPECT_EQ(g_judged_on.load(), nullptr) << "on the loop: " << bytes;
    else EXPECT_EQ(g_judged_on.load(), judged.caller_before) << "off the loop: " << bytes;
  }
}

// What the work throws ends it alike wherever it ran, and the caller goes
// on.
TEST(RoadBodyWork, WorkThatThrowsEndsAlikeInlineAndOnThePool) {
  testing_support::TestRuntime rt(1);
  for (const std::size_t bytes : {std::size_t{10}, runtime::kInlineWorkBytes + 1}) {
    const bool resumed = rt.run([&]() -> boost::asio::awaitable<bool> {
      co_await runtime::run_over(bytes, [] { throw std::bad_alloc(); });
      co_return true;
    });
    EXPECT_TRUE(resumed) << bytes;
  }
}

}  // namespace

// Request permits under the request deadline and the answer to an admission
// document that broke the wire contract, against a scripted control plane.

#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>

#include "metrics/metrics.h"
#include "net/net_support.h"
#include "net/scripted_bridge.h"
#include "respond/permit.h"

namespace {

using boost::asio::awaitable;
using testing_support::PlaneCall;
using testing_support::ScriptedPlane;
using testing_support::TestRuntime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Fixture {
  TestRuntime rt;
  ScriptedPlane plane;
  server::AppState state;
  Fixture() {
    state.bridge = plane.start();
    state.request_permits = runtime::Semaphore::create(1);
    state.active_tasks = std::make_shared<server::Counter>(0);
  }
  settlement::AttemptGuard guard() {
    return respond::new_guard(state.bridge, state.active_tasks, "r1", Clock::now());
  }
  // Status of the answer, or 0 when a permit was granted.
  int acquire(Clock::time_point deadline, std::optional<runtime::Permit>* keep = nullptr) {
    settlement::AttemptGuard g = guard();
    int status = rt.run([&]() -> awaitable<int> {
      auto got = co_await respond::acquire_permit(deadline, state, g);
      if (!got) co_return got.error().status;
      if (keep) *keep = std::move(*got);
      co_return 0;
    });
    g.disarm_finalized();
    return status;
  }
};

TEST(RequestPermit, FreePermitIsTakenEvenPastTheDeadline) {
  Fixture f;
  const auto waits = metrics::METRICS.permit_wait.count.load();
  std::optional<runtime::Permit> held;
  EXPECT_EQ(f.acquire(Clock::now() - 1s, &held), 0);
  EXPECT_EQ(metrics::METRICS.permit_wait.count.load(), waits + 1);
  EXPECT_TRUE(f.plane.calls().empty());

  // All held: the deadline answers 503 after an abandon of class timeout.
  const auto failed = metrics::METRICS.requests[static_cast<std::size_t>(metrics::Outcome::failed)].load();
  settlement::AttemptGuard g = f.guard();
  auto answer = f.rt.run([&]() -> awaitable<std::optional<server::http::Response>> {
    auto got = co_await respond::acquire_permit(Clock::now() + 30ms, f.state, g);
    if (got) co_return std::nullopt;
    co_return got.error();
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  EXPECT_NE(answer->body.find("\"code\":\"deadline_exceeded\""), std::string::npos);
  EXPECT_NE(answer->body.find("gateway execution queue deadline exceeded"), std::string::npos);
  EXPECT_EQ(f.plane.calls(), (std::vector<PlaneCall>{
                                 {"abandon", R"({"request_id":"r1","failure":{"failure_class":"timeout",)"
                                             R"("safe_message":"gateway execution queue deadline exceeded"}})"}}));
  EXPECT_EQ(metrics::METRICS.permit_wait.count.load(), waits + 1);
  EXPECT_EQ(metrics::METRICS.requests[static_cast<std::size_t>(metrics::Outcome::failed)].load(), failed + 1);
  EXPECT_FALSE(g.armed());

  // Given back, the permit goes to the next request.
  held.reset();
  EXPECT_EQ(f.acquire(Clock::now() + 1s), 0);
}

// Closed permits answer 503 "gateway_draining" after an abandon of class
// cancelled: a request already waiting when they close, and one after.
TEST(RequestPermit, ClosedPermitsAnswerDraining) {
  Fixture f;
  std::optional<runtime::Permit> held;
  ASSERT_EQ(f.acquire(Clock::now() + 1s, &held), 0);
  const std::string abandon = R"({"request_id":"r1","failure":{"failure_class":"cancelled",)"
                              R"("safe_message":"gateway is draining and is not accepting new requests"}})";
  for (bool waiting : {true, false}) {
    settlement::AttemptGuard g = f.guard();
    auto answer = f.rt.run([&]() -> awaitable<std::optional<server::http::Response>> {
      boost::asio::steady_timer later(co_await boost::asio::this_coro::executor, 20ms);
      if (waiting) later.async_wait([&](boost::system::error_code) { f.state.request_permits->close(); });
      auto got = co_await respond::acquire_permit(Clock::now() + 10s, f.state, g);
      if (got) co_return std::nullopt;
      co_return got.error();
    });
    ASSERT_TRUE(answer) << waiting;
    EXPECT_EQ(answer->status, 503);
    EXPECT_NE(answer->body.find("\"code\":\"gateway_draining\""), std::string::npos) << answer->body;
    bool retry_after = false;
    for (const auto& h : answer->headers) retry_after |= h.name == "retry-after" && h.value == "10";
    EXPECT_TRUE(retry_after);
    EXPECT_FALSE(g.armed());
  }
  EXPECT_EQ(f.plane.calls(), (std::vector<PlaneCall>{{"abandon", abandon}, {"abandon", abandon}}));
  // A permit taken before the close stays good until given back.
  EXPECT_TRUE(held->held());
}

TEST(WireDrift, AbandonsOnlyUnderANamedRequestId) {
  Fixture f;
  for (const char* doc : {R"("text")", R"({"alias":"a"})", R"({"request_id":null})", R"({"request_id":""})",
                          R"({"request_id":7})"}) {
    const auto served = metrics::METRICS.served_requests.load();
    const boost::json::value document = boost::json::parse(doc);
    auto r = f.rt.run([&] { return respond::wire_drift_response(Clock::now(), f.state, document); });
    EXPECT_EQ(r.status, 500) << doc;
    EXPECT_NE(r.body.find("\"code\":\"internal_error\""), std::string::npos);
    EXPECT_EQ(metrics::METRICS.served_requests.load(), served) << doc;
  }
  EXPECT_TRUE(f.plane.calls().empty());
  const auto served = metrics::METRICS.served_requests.load();
  const auto failed = metrics::METRICS.requests[static_cast<std::size_t>(metrics::Outcome::failed)].load();
  const boost::json::value named = boost::json::parse(R"({"request_id":"r9","stream":null})");
  auto r = f.rt.run([&] { return respond::wire_drift_response(Clock::now(), f.state, named); });
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(metrics::METRICS.served_requests.load(), served + 1);
  EXPECT_EQ(metrics::METRICS.requests[static_cast<std::size_t>(metrics::Outcome::failed)].load(), failed + 1);
  EXPECT_EQ(f.plane.calls(), (std::vector<PlaneCall>{
                                 {"abandon", R"({"request_id":"r9","failure":{"failure_class":"internal",)"
                                             R"("safe_message":"gateway admission wire contract failed"}})"}}));
}

}  // namespace

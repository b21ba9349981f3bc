// Request permits under the request deadline and the close of an admission
// the road will not serve, against a scripted control plane.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "metrics/metrics.h"
#include "net/net_support.h"
#include "net/scripted_bridge.h"
#include "respond/permit.h"
#include "settlement/late_reply.h"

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

// An admission the road will not serve is closed under the request its
// reply names, once, by a guard of its own; a reply naming none admitted
// nothing. The reply's own drop then sends nothing more.
TEST(AdmissionClose, AbandonsOnlyUnderANamedRequestId) {
  struct Case {
    std::string reply;
    bool abandoned;
  };
  const std::vector<Case> cases = {
      {R"("text")", false},
      {R"({"alias":"a"})", false},
      {R"({"request_id":null})", false},
      {R"({"request_id":""})", false},
      {R"({"request_id":7})", false},
      {R"({"request_id":"r9","escalate":"host policy"})", false},
      // A reply cut short still names what it admitted.
      {R"({"request_id":"r9",)", true},
      {R"({"request_id":"r9","stream":null})", true},
      {R"({"request_id":"r9","route":[{"temperature":1e400}]})", true},
      // Larger than a loop job: read on the pool.
      {R"({"pad":")" + std::string(3u << 20, 'x') + R"(","request_id":"r9"})", true},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.plane.reply("admit", c.reply);
    const auto served = metrics::METRICS.served_requests.load();
    const auto failed = metrics::METRICS.requests[static_cast<std::size_t>(metrics::Outcome::failed)].load();
    f.rt.run([&]() -> awaitable<void> {
      std::optional<settlement::OwnedReply> reply =
          co_await settlement::admit_before(f.state.bridge, f.state.active_tasks, "admit", "{}", Clock::now() + 5s,
                                            [](std::string_view) {});
      co_await respond::close_admission(f.state, Clock::now(), *reply, respond::wire_drift_failure());
    });
    std::this_thread::sleep_for(100ms);  // a second account would arrive
    const std::string label = c.reply.substr(0, 60);
    EXPECT_EQ(metrics::METRICS.served_requests.load(), served + c.abandoned) << label;
    EXPECT_EQ(metrics::METRICS.requests[static_cast<std::size_t>(metrics::Outcome::failed)].load(),
              failed + c.abandoned)
        << label;
    if (!c.abandoned) {
      EXPECT_TRUE(f.plane.calls_of("abandon").empty()) << label;
      continue;
    }
    EXPECT_EQ(f.plane.calls_of("abandon"),
              (std::vector<PlaneCall>{{"abandon", R"({"request_id":"r9","failure":{"failure_class":"internal",)"
                                                  R"("safe_message":"gateway admission wire contract failed"}})"}}))
        << label;
  }
}

}  // namespace

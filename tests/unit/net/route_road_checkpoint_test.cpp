// The road's checkpoint of a winner: which winners pass untouched, and what
// a refused or late checkpoint leaves — the attempt settled, the winner
// turned into the client's error.

#include <chrono>
#include <memory>
#include <variant>

#include <gtest/gtest.h>

#include "route_road/winner.h"
#include "net/relay_support.h"
#include "net/scripted_bridge.h"
#include "support/capture_fakes.h"

namespace {

using testing_support::capture_configuration;
using testing_support::capture_request;

// The order of the members matters: `bridge` is set from plane.start(), so `plane` has to be
// declared first, and as members are destroyed in reverse the rig lets go of the bridge before the
// plane goes.
struct Rig {
  testing_support::RunTime rt;
  testing_support::ScriptedPlane plane;
  std::shared_ptr<bridge::Bridge> bridge = plane.start();
  std::shared_ptr<settlement::ActiveCounter> active = std::make_shared<settlement::ActiveCounter>(0);
  testing_support::CollectorRig capture;
  admission::Admission admission;

  explicit Rig(bool settlement_required) : capture(configuration(settlement_required)) {
    admission.request_id = "r";
    // One default rung, which gives the checkpoint a route entry to look at and lets a test change
    // route[0] in place.
    admission.route.emplace_back();
  }

  static capture::collector::Configuration configuration(bool settlement_required) {
    auto c = capture_configuration();
    c.settlement_required = settlement_required;
    return c;
  }

  // The guard comes back armed. A test has to see it settled by the checkpoint or disarm it before
  // the rig is gone.
  settlement::AttemptGuard guard() {
    settlement::AttemptGuard g(bridge, active, "r", std::chrono::steady_clock::now());
    g.rebind("attempt-1");
    return g;
  }

  static waterfall::Won committed() {
    auto attempt = std::make_unique<waterfall::CommittedAttempt>();
    // The relay wraps an empty exchange lease, so no connection stands behind it. Its own deadline
    // is an hour away, so only the checkpoint's wait can run out in a test.
    attempt->relay = std::make_unique<relay::UpstreamRelay>(
        upstream::network::Response(upstream::network::ExchangeLease{}, 200, {}),
        dialects::Dialect::openai_compatible, dialects::CallIds::without_request(),
        testing_support::Clock::now() + std::chrono::hours(1));
    // A recognisable name, looked for later in the settlement to show that the winner's tools are
    // reported.
    attempt->tool_names = {"lookup"};
    return attempt;
  }

  // The wait becomes a fixed deadline at the moment of the call. The winner is moved in, and what
  // comes back is either the same winner or the error that replaces it.
  waterfall::Won checkpoint(waterfall::Won winner, settlement::AttemptGuard& g,
                            std::chrono::milliseconds wait = std::chrono::seconds(5),
                            bool with_collector = true) {
    return rt.run(route_road::checkpoint_winner(std::move(winner), std::chrono::steady_clock::now() + wait,
                                                    admission, g,
                                                    with_collector ? capture.collector : nullptr));
  }
};

bool is_committed(const waterfall::Won& w) {
  return std::holds_alternative<std::unique_ptr<waterfall::CommittedAttempt>>(w);
}

TEST(RoadCheckpointWinner, WinnersThatPassUntouched) {
  Rig rig(true);
  ASSERT_TRUE(rig.capture->begin(capture_request("r")));
  settlement::AttemptGuard g = rig.guard();
  // No collector; a settled winner; a rung billed to the customer's own
  // account: delivery is never asked.
  EXPECT_TRUE(is_committed(rig.checkpoint(Rig::committed(), g, std::chrono::seconds(5), false)));
  EXPECT_TRUE(std::holds_alternative<waterfall::SettledAttempt>(rig.checkpoint(waterfall::SettledAttempt{}, g)));
  // Changes the rig's admission for good, so this check comes after the others that use `rig`.
  rig.admission.route[0].billing_customer_managed = true;
  EXPECT_TRUE(is_committed(rig.checkpoint(Rig::committed(), g)));
  EXPECT_TRUE(rig.capture.delivery->handed.empty());

  // Settlement not required, or no pending entry for the request.
  Rig optional(false);
  ASSERT_TRUE(optional.capture->begin(capture_request("r")));
  settlement::AttemptGuard og = optional.guard();
  EXPECT_TRUE(is_committed(optional.checkpoint(Rig::committed(), og)));
  // Settlement is required here, but `begin` is never called, so the collector has no entry for
  // request "r".
  Rig uncaptured(true);
  settlement::AttemptGuard ug = uncaptured.guard();
  EXPECT_TRUE(is_committed(uncaptured.checkpoint(Rig::committed(), ug)));
  EXPECT_TRUE(optional.capture.delivery->handed.empty() && uncaptured.capture.delivery->handed.empty());
  EXPECT_TRUE(g.armed() && og.armed() && ug.armed());
  EXPECT_TRUE(rig.plane.calls().empty());
  // Dropped armed, each guard would make its last try on a thread of its own
  // after the rigs' control planes are gone.
  for (settlement::AttemptGuard* armed : {&g, &og, &ug}) armed->disarm_finalized();
}

TEST(RoadCheckpointWinner, RefusedCheckpointSettlesFailedAndAnswersInternalError) {
  Rig rig(true);
  ASSERT_TRUE(rig.capture->begin(capture_request("r")));
  // The delivery turns the checkpoint down outright, so the default five seconds are never the
  // reason for the error.
  rig.capture.delivery->accept = false;
  settlement::AttemptGuard g = rig.guard();
  waterfall::Won out = rig.checkpoint(Rig::committed(), g);
  ASSERT_TRUE(std::holds_alternative<errors::PublicError>(out));
  EXPECT_EQ(std::get<errors::PublicError>(out), errors::PublicError::internal_error());
  EXPECT_FALSE(g.armed());
  const auto settles = rig.plane.calls_of("settle");
  ASSERT_EQ(settles.size(), 1u);
  EXPECT_NE(settles[0].argument.find("capture checkpoint failed"), std::string::npos);
  EXPECT_NE(settles[0].argument.find("lookup"), std::string::npos);
}

TEST(RoadCheckpointWinner, LateCheckpointSettlesAsCancelledAndAnswersTheTimeout) {
  Rig rig(true);
  ASSERT_TRUE(rig.capture->begin(capture_request("r")));
  settlement::AttemptGuard g = rig.guard();
  // Nothing in this test acknowledges the delivery, so the 20 ms run out while the checkpoint is
  // still waiting.
  waterfall::Won out = rig.checkpoint(Rig::committed(), g, std::chrono::milliseconds(20));
  ASSERT_TRUE(std::holds_alternative<errors::PublicError>(out));
  EXPECT_EQ(std::get<errors::PublicError>(out),
            errors::Failure::make(errors::FailureClass::timeout, "capture checkpoint deadline exceeded").public_error());
  EXPECT_FALSE(g.armed());
  // The attempt may be closed by either call, but by one only: the two counts must add up to 1.
  EXPECT_TRUE(rig.plane.calls_of("settle").size() + rig.plane.calls_of("abandon").size() == 1u);
  // If it was a settle, it must not carry the reason used for a refused checkpoint. The empty
  // check comes first because [0] would otherwise read past the end.
  EXPECT_TRUE(rig.plane.calls_of("settle").empty() ||
              rig.plane.calls_of("settle")[0].argument.find("capture checkpoint failed") == std::string::npos);
}

}  // namespace

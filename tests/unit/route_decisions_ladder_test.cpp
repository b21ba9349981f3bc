// The decision ladder's bookkeeping on the one-body walk's tally: its caps,
// the "start_attempt" argument with the eight-key failure object, the flag
// rule and the attempt timeout.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "route_decisions/admission.h"
#include "route_decisions/rules.h"
#include "waterfall/one_body/tally.h"

namespace {

using errors::Failure;
using errors::FailureClass;
using route_decisions::DecisionsAdmission;
using waterfall::one_body::Tally;

// The tally of a decision admission, as the ladder builds it.
Tally tally(std::uint32_t total, std::uint32_t same, std::size_t rungs) {
  DecisionsAdmission a;
  a.request_id = "req-1";
  a.maximum_total_attempts = total;
  a.maximum_same_deployment_attempts = same;
  a.route.resize(rungs);
  return Tally(a.maximum_total_attempts, a.maximum_same_deployment_attempts, a.route.size());
}

std::string start_argument(const Tally& ladder) {
  return waterfall::start_argument(ladder.start_argument("req-1", "sk-1", waterfall::FailureKeys::decision));
}

TEST(DecisionLadderState, CapsAndRungsBoundWhatTheControlPlaneMayStart) {
  struct Case {
    std::uint32_t total, same;
    std::size_t rungs;
    std::vector<std::size_t> started;  // depths already started
    std::uint64_t next;
    bool admitted;
  };
  const Case cases[] = {
      {0, 0, 2, {}, 0, true},        // zero caps count as one
      {0, 0, 2, {0}, 1, false},      // ... so a second attempt breaks the total cap
      {3, 0, 2, {0}, 0, false},      // same-rung cap of one
      {3, 0, 2, {0}, 1, true},
      {3, 2, 2, {0, 0}, 0, false},
      {3, 2, 2, {0, 1}, 0, true},
      {3, 2, 2, {0, 1, 0}, 1, false},  // total cap reached
      {3, 2, 2, {}, 2, false},         // outside the route
      {3, 2, 0, {}, 0, false},
      {3, 2, 2, {}, std::numeric_limits<std::uint64_t>::max(), false},
  };
  for (const Case& c : cases) {
    Tally ladder = tally(c.total, c.same, c.rungs);
    for (std::size_t d : c.started) ladder.start(d);
    EXPECT_EQ(ladder.admits(c.next), c.admitted) << c.total << "/" << c.same << " next " << c.next;
  }
}

TEST(DecisionLadderState, StartArgumentCarriesTheLastFailureWithEightKeys) {
  Tally ladder = tally(3, 2, 2);
  EXPECT_EQ(start_argument(ladder),
            R"({"request_id":"req-1","raw_key":"sk-1","attempt_ordinal":0,"current_depth":null,"failure":null})");
  EXPECT_FALSE(ladder.start(1));
  Failure f = Failure::make(FailureClass::provider_quota, "quota \"gone\"");
  f.rejected_parameter = "temperature";
  f.customer_owned = true;
  f.retry_after_seconds = 7;
  f.refusal_reason = errors::RefusalReason::content_policy;
  f.rate_limit_headers = boost::json::object{{"retry-after", "7"}};
  ladder.remember(1, f);
  EXPECT_EQ(start_argument(ladder),
            R"({"request_id":"req-1","raw_key":"sk-1","attempt_ordinal":1,"current_depth":1,"failure":)"
            R"({"failure_class":"provider_quota","safe_message":"quota \"gone\"","retryable_same_deployment":false,)"
            R"("failover_eligible":false,"rejected_parameter":"temperature","provider_detail":null,)"
            R"("customer_owned":true,"retry_after_seconds":7}})");
  EXPECT_TRUE(ladder.start(1));
  EXPECT_EQ(ladder.tries(1), 2u);
  EXPECT_EQ(ladder.attempts(), 2u);
}

TEST(DecisionLadderState, OnlyAProviderRejectionKeepsItsFlags) {
  struct Case {
    bool rejected, exhausted;
    bool retryable, failover;
  };
  const Case cases[] = {
      {false, false, false, false},
      {false, true, false, false},
      {true, false, true, true},
      {true, true, false, true},
  };
  for (const Case& c : cases) {
    Failure f = Failure::make(FailureClass::transport, "x");
    f.retryable_same_deployment = true;
    f.failover_eligible = true;
    f.decision_provider_rejected = c.rejected;
    route_decisions::apply_flag_rule(f, c.exhausted);
    EXPECT_EQ(f.retryable_same_deployment, c.retryable) << c.rejected << c.exhausted;
    EXPECT_EQ(f.failover_eligible, c.failover) << c.rejected << c.exhausted;
  }
}

TEST(DecisionLadderState, AttemptTimeoutIsAtLeastOneMillisecondOrNoDuration) {
  using std::chrono::milliseconds;
  using Duration = std::chrono::steady_clock::duration;
  const struct {
    double seconds;
    std::optional<Duration> timeout;
  } cases[] = {
      {0.0, milliseconds(1)},
      {-5.0, milliseconds(1)},
      {0.0004, milliseconds(1)},
      {2.5, milliseconds(2500)},
      {1e12, Duration::max()},
      {1.8e19, Duration::max()},
      {18446744073709551616.0, std::nullopt},
      {1e300, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::nan(""), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_decisions::attempt_timeout(c.seconds), c.timeout) << c.seconds;
  }
}

}  // namespace

// Encrypted-reasoning repair: the input walk, the rejected payloads a
// provider's message names, the process memory's bounds and expiry, and the
// outcome each attempt reports.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "jsonio/compact_json.h"
#include "metrics/metrics.h"
#include "replay_repair/repair.h"
#include "support/diag_capture.h"

namespace {

using replay_repair::AttemptRepair;
using replay_repair::Clock;
using replay_repair::ReplayRepairMemory;
using namespace std::chrono_literals;

// Only rs1 and rs4 carry an encrypted payload. The user message between them separates the items
// that follow rs1 from rs3, which lets the test see where the loss of ids stops.
const char* kBody = R"({"model":"m","input":[
  {"type":"reasoning","id":"rs1","encrypted_content":"AAA-one-ZZZ"},
  {"role":"assistant","id":"m1","content":"x","type":"message"},
  {"type":"function_call","id":"fc1","call_id":"c"},
  {"type":"reasoning","id":"rs2"},
  {"role":"user","id":"u1","content":"y"},
  {"type":"reasoning","id":"rs3"},
  {"type":"reasoning","id":"rs4","encrypted_content":"BBB-two-YYY"}]})";

deployment_wire::DeploymentWire rung(const char* body = kBody) {
  deployment_wire::DeploymentWire r;
  r.provider = "openai";
  r.deployment_id = "d1";
  r.upstream_payload = boost::json::parse(body);
  return r;
}

// The flag is what makes a failure repairable here; the same class of failure without it is
// ignored by repair_after.
errors::Failure rejection(std::optional<std::string> detail) {
  errors::Failure f = errors::Failure::make(errors::FailureClass::invalid_request, "rejected");
  f.encrypted_reasoning_rejected = true;
  f.provider_detail = std::move(detail);
  return f;
}

TEST(ReplayRepair, ReactiveRepairWalksTheInput) {
  ReplayRepairMemory memory;
  auto wire = rung();
  std::optional<boost::json::value> slot;
  const std::optional<std::string> scope = "s";
  AttemptRepair repair(scope, "r1", wire, slot, memory);
  EXPECT_FALSE(repair.repair_after(errors::Failure::make(errors::FailureClass::invalid_request, "x")));
  // The detail quotes just the head and tail of one payload, which match rs1. Both payloads are
  // still removed from the input, since two strips are counted, but only the matching one goes
  // into the memory. m1, fc1 and rs2 follow rs1 and lose their ids; u1 and rs3 keep theirs.
  EXPECT_TRUE(repair.repair_after(rejection("The encrypted content AAA...ZZZ could not be verified.")));
  ASSERT_TRUE(slot);
  // The removed item's followers lose their ids (the last key moves into
  // the gap); a user message ends the run; a later removal starts another.
  EXPECT_EQ(jsonio::compact_json(*slot),
            R"({"model":"m","input":[{"role":"assistant","type":"message","content":"x"},)"
            R"({"type":"function_call","call_id":"c"},{"type":"reasoning"},)"
            R"({"role":"user","id":"u1","content":"y"},{"type":"reasoning","id":"rs3"}]})");
  EXPECT_TRUE(repair.reactive() && repair.stripped());
  EXPECT_EQ(repair.reactive_strips(), 2u);
  EXPECT_EQ(memory.entries(), 1u);  // only the quoted payload is remembered
  EXPECT_FALSE(repair.repair_after(rejection(std::nullopt)));  // once per record

  // Without a reasoning payload nothing is repaired.
  auto plain = rung(R"({"input":[{"role":"assistant","id":"m"}]})");
  std::optional<boost::json::value> none;
  AttemptRepair untouched(scope, "r1", plain, none, memory);
  EXPECT_FALSE(untouched.repair_after(rejection(std::nullopt)));
  EXPECT_FALSE(none);
  // A raw body is never repaired.
  auto raw = rung();
  // Setting the raw body is the only difference from the wire that was repaired above.
  raw.upstream_body = "{}";
  AttemptRepair rawed(scope, "r1", raw, none, memory);
  EXPECT_FALSE(rawed.repair_after(rejection(std::nullopt)));
}

TEST(ReplayRepair, RejectedPayloadsFromTheProviderDetail) {
  // The third payload looks like the quoted form but does not begin with AAA, so it must not match
  // AAA...ZZZ.
  const std::vector<std::string_view> payloads = {"AAA-one-ZZZ", "BBB-two-YYY", "AAZ"};
  using V = std::vector<std::string_view>;
  EXPECT_EQ(replay_repair::rejected_payloads("The encrypted content AAA...ZZZ could not be verified", payloads),
            (V{"AAA-one-ZZZ"}));
  EXPECT_EQ(replay_repair::rejected_payloads("The encrypted content  BBB-two-YYY  could not be verified", payloads),
            (V{"BBB-two-YYY"}));
  // When the detail singles out no payload, all of them count as rejected. That covers a missing
  // detail, missing markers, nothing between the markers, a name that fits no payload, and markers
  // in the wrong order.
  for (std::optional<std::string> detail : std::vector<std::optional<std::string>>{
           std::nullopt, "no markers", "The encrypted content  could not be verified",
           "The encrypted content QQQ could not be verified", "could not be verified The encrypted content A"}) {
    EXPECT_EQ(replay_repair::rejected_payloads(detail, payloads), payloads) << detail.value_or("(none)");
  }
}

TEST(ReplayRepair, ProactiveStripIsPerScopeAndReported) {
  ReplayRepairMemory memory;
  const auto now = Clock::now();
  // The scope is part of the digest, so a payload remembered for "s" is not found under "t", and a
  // repair without a scope strips nothing.
  memory.remember({replay_repair::payload_digest("s", "BBB-two-YYY")}, now);
  auto wire = rung();
  const std::optional<std::string> scope = "s";
  const std::optional<std::string> other = "t";
  const std::optional<std::string> none;
  {
    std::optional<boost::json::value> slot;
    AttemptRepair elsewhere(other, "r1", wire, slot, memory);
    elsewhere.strip_remembered();
    EXPECT_FALSE(slot);
    AttemptRepair unscoped(none, "r1", wire, slot, memory);
    unscoped.strip_remembered();
    EXPECT_FALSE(slot);
  }
  testing_support::DiagCapture capture;
  // The counter is shared by the whole process, so the test compares it with its earlier value
  // instead of with a fixed number.
  const auto proactive = metrics::METRICS.encrypted_reasoning_stripped_proactive.load();
  {
    // The scope ends the repair's life before the counter and the log line are read.
    std::optional<boost::json::value> slot;
    AttemptRepair repair(scope, "r1", wire, slot, memory);
    repair.strip_remembered();
    ASSERT_TRUE(slot);
    // rs4 held the remembered payload and is gone; the payload of rs1 was never remembered and
    // stays.
    EXPECT_EQ(replay_repair::encrypted_payloads(*slot).size(), 1u);
    EXPECT_EQ(repair.proactive_strips(), 1u);
    repair.mark_accepted();
  }
  EXPECT_EQ(metrics::METRICS.encrypted_reasoning_stripped_proactive.load(), proactive + 1);
  EXPECT_EQ(capture.taken(), (std::vector<std::string>{
                                 "tes-gateway-native: {\"event\":\"encrypted_reasoning_stripped\",\"mode\":\"proactive\","
                                 "\"proactive_strips\":1,\"reactive_strips\":0,\"request_id\":\"r1\","
                                 "\"provider\":\"openai\",\"deployment_id\":\"d1\"}\n"}));
}

TEST(ReplayRepairMemory, ExpiryAndBounds) {
  ReplayRepairMemory memory({.max_entries = 3, .max_queue = 5, .lifetime = 1800s});
  auto d = [](int i) { return replay_repair::payload_digest("s", std::to_string(i)); };
  const auto t0 = Clock::now();
  memory.remember({d(0)}, t0);
  // Each hit renews the lifetime from the time of the lookup, and the limit itself still counts as
  // alive. The hits at 1800 s and 3600 s therefore carry the entry to 5400 s, and one nanosecond
  // later it is forgotten.
  EXPECT_TRUE(memory.lookup(d(0), t0 + 1800s));          // refreshed to +1800 s
  EXPECT_TRUE(memory.lookup(d(0), t0 + 3600s));
  EXPECT_FALSE(memory.lookup(d(0), t0 + 5400s + 1ns));  // forgotten
  EXPECT_EQ(memory.entries(), 0u);
  EXPECT_EQ(memory.queued(), 1u);                       // its queue record stays

  memory.remember({d(1), d(2), d(3), d(4)}, t0);  // the fourth new entry evicts the oldest
  EXPECT_EQ(memory.entries(), 3u);
  EXPECT_FALSE(memory.lookup(d(1), t0));
  EXPECT_TRUE(memory.lookup(d(2), t0));
  // The queue has its own bound, because its records can outlive their entries. Three more digests
  // must leave at most five records and exactly three entries, with the newest still found.
  memory.remember({d(5), d(6), d(7)}, t0);
  EXPECT_LE(memory.queued(), 5u);
  EXPECT_EQ(memory.entries(), 3u);
  EXPECT_TRUE(memory.lookup(d(7), t0));
}

TEST(ReplayRepairMemory, DefaultBoundForgetsTheFirstOfOneHundredThousandAndOne) {
  ReplayRepairMemory memory;
  const auto now = Clock::now();
  std::vector<replay_repair::Digest> digests;
  // The loop includes its upper end, so it makes 100,001 digests, one more than the default bound
  // holds. Remembering them in a single call must push out just the first.
  for (int i = 0; i <= 100'000; ++i) digests.push_back(replay_repair::payload_digest("s", std::to_string(i)));
  memory.remember(digests, now);
  EXPECT_EQ(memory.entries(), 100'000u);
  EXPECT_FALSE(memory.lookup(digests.front(), now));
  EXPECT_TRUE(memory.lookup(digests[1], now));
  EXPECT_TRUE(memory.lookup(digests.back(), now));
}

}  // namespace

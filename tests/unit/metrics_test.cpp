// The metrics registry: bucketing, sums, the snapshot and escalation classes.

#include <memory>

#include <gtest/gtest.h>

#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "metrics/metrics.h"

namespace {

using namespace std::chrono_literals;

// Durations are rounded up to whole milliseconds before a bucket is chosen, so 1001us counts as
// 2ms and lands in bucket 1. One microsecond past 60000ms moves to the last bucket, and a negative
// duration falls into the first.
TEST(Histogram, BucketsByWholeMillisecondsRoundedUp) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::size_t bucket;
  } cases[] = {
      {0ns, 0},          {400us, 0},          {1ms, 0},           {1001us, 1},       {2ms, 1},
      {5ms, 2},          {10ms, 3},           {25ms, 4},          {60000ms, 14},     {60000ms + 1us, 15},
      {-5ms, 0},         {1000000h, 15},
  };
  for (const Case& c : cases) {
    metrics::Histogram h;
    h.record(c.elapsed);
    // Looks at every bucket, so a sample that was counted twice or in a neighbour shows up too.
    for (std::size_t i = 0; i < metrics::kBucketCount; ++i) {
      EXPECT_EQ(h.bucket_counts[i].load(), i == c.bucket ? 1u : 0u) << c.elapsed.count();
    }
    EXPECT_EQ(h.count.load(), 1u);
  }
  metrics::Histogram h;
  h.record(400us);
  h.record(1500ns);
  // Unlike the buckets, the sum drops fractions: 400us plus 1.5us gives 401.
  EXPECT_EQ(h.sum_micros.load(), 401u);
  EXPECT_EQ(jsonio::compact_json(h.snapshot()).substr(0, 26), R"({"count":2,"sum_ms":0.401,)");
}

TEST(Registry, SnapshotOfAFreshRegistry) {
  metrics::Registry r;
  std::string text = r.snapshot_json();
  auto v = jsonio::parse(text);
  ASSERT_TRUE(v);
  const auto& o = v->get_object();
  // Pins the number of top-level keys, so adding or removing one means changing this count.
  EXPECT_EQ(o.size(), 15u);
  EXPECT_EQ(o.at("cut_deliveries").to_number<std::uint64_t>(), 0u);
  EXPECT_EQ(jsonio::compact_json(o.at("requests")),
            R"({"completed":0,"incomplete":0,"failed":0,"cancelled":0})");
  EXPECT_EQ(jsonio::compact_json(o.at("escalated_requests")),
            R"({"project_alias":0,"deployment_pool":0,"provider_dialect":0,"host_policy":0,"other":0})");
  std::string hist = jsonio::compact_json(o.at("permit_wait_ms"));
  EXPECT_EQ(hist.substr(0, 36), R"({"count":0,"sum_ms":0.0,"buckets":[{)");
  // The final bucket has a null bound and takes whatever exceeds 60000ms.
  EXPECT_NE(hist.find(R"({"le_ms":60000,"count":0},{"le_ms":null,"count":0}]})"), std::string::npos);
  r.count_request(metrics::Outcome::cancelled);
  r.active_requests.fetch_add(2);
  r.count_escalation("needs host policy and project-backed alias");
  // The object is copied because the parse result is a temporary; a reference would dangle after
  // this statement.
  auto after = jsonio::parse(r.snapshot_json())->get_object();
  EXPECT_EQ(after.at("requests").get_object().at("cancelled").to_number<std::uint64_t>(), 1u);
  EXPECT_EQ(after.at("escalated_requests").get_object().at("project_alias").to_number<std::uint64_t>(), 1u);
  EXPECT_EQ(after.at("active_requests").to_number<std::uint64_t>(), 2u);
}

TEST(ActiveTask, CountsInTheServeGaugeAndTheProcessGaugeUntilDropped) {
  auto serve = std::make_shared<metrics::Counter>(0);
  // The process gauge is global and may not start at zero, so later checks compare against this
  // reading.
  const std::uint64_t before = metrics::METRICS.active_tasks.load();
  {
    metrics::ActiveTask one(serve);
    metrics::ActiveTask moved(std::move(one));  // the moved-from share counts nothing
    // A task without a serve gauge leaves the process gauge alone as well, which is why it rises
    // by just one below.
    metrics::ActiveTask none(nullptr);
    EXPECT_EQ(serve->load(), 1u);
    EXPECT_EQ(metrics::METRICS.active_tasks.load(), before + 1);
    const auto snapshot = jsonio::parse(metrics::METRICS.snapshot_json())->get_object();
    EXPECT_EQ(snapshot.at("active_tasks").to_number<std::uint64_t>(), before + 1);
  }
  EXPECT_EQ(serve->load(), 0u);
  EXPECT_EQ(metrics::METRICS.active_tasks.load(), before);
}

TEST(ClassifyEscalation, FirstMatchingPhraseWins) {
  // Priority follows the classifier's own order, not the position in the text: "host policy" comes
  // first here, yet class 0 wins.
  EXPECT_EQ(metrics::classify_escalation("host policy, project-backed"), 0u);
  EXPECT_EQ(metrics::classify_escalation("multi-deployment pool"), 1u);
  EXPECT_EQ(metrics::classify_escalation("no native wire profile"), 2u);
  EXPECT_EQ(metrics::classify_escalation("unsupported native dialect"), 2u);
  EXPECT_EQ(metrics::classify_escalation("host policy"), 3u);
  EXPECT_EQ(metrics::classify_escalation(""), 4u);
  // Matching is case-sensitive, so this falls through to the same class as an empty reason.
  EXPECT_EQ(metrics::classify_escalation("Host Policy"), 4u);
}

}  // namespace

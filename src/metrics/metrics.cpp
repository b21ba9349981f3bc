#include "metrics/metrics.h"

#include <limits>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/saturating.h"
#include "jsonio/compact_json.h"

namespace metrics {

Registry METRICS;

ActiveTask::ActiveTask(std::shared_ptr<Counter> serve_tasks) : serve_tasks_(std::move(serve_tasks)) {
  if (!serve_tasks_) return;
  serve_tasks_->fetch_add(1, std::memory_order_relaxed);
  METRICS.active_tasks.fetch_add(1, std::memory_order_relaxed);
}

ActiveTask::~ActiveTask() {
  if (!serve_tasks_) return;
  serve_tasks_->fetch_sub(1, std::memory_order_relaxed);
  METRICS.active_tasks.fetch_sub(1, std::memory_order_relaxed);
}

namespace {

std::uint64_t load(const Counter& c) { return c.load(std::memory_order_relaxed); }

}  // namespace

std::size_t Histogram::bucket_of(std::uint64_t ms) {
  for (std::size_t i = 0; i < kBucketBoundsMs.size(); ++i) {
    if (ms <= kBucketBoundsMs[i]) return i;
  }
  return kBucketBoundsMs.size();
}

void Histogram::record(std::chrono::nanoseconds elapsed) {
  std::int64_t ns = elapsed.count();
  std::uint64_t n = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
  // Whole milliseconds rounded up: 1.2 ms counts as 2 ms.
  std::uint64_t ms = n / 1000000 + (n % 1000000 != 0 ? 1 : 0);
  bucket_counts[bucket_of(ms)].fetch_add(1, std::memory_order_relaxed);
  count.fetch_add(1, std::memory_order_relaxed);
  // Saturating, so that a huge duration never wraps the sum.
  std::uint64_t micros = n / 1000;
  std::uint64_t old = sum_micros.load(std::memory_order_relaxed);
  while (true) {
    std::uint64_t next = common::saturating_add(old, micros);
    if (sum_micros.compare_exchange_weak(old, next, std::memory_order_relaxed)) break;
  }
}

void Histogram::record_since(std::chrono::steady_clock::time_point start) {
  record(std::chrono::steady_clock::now() - start);
}

boost::json::value Histogram::snapshot() const {
  boost::json::object o;
  o["count"] = load(count);
  o["sum_ms"] = static_cast<double>(load(sum_micros)) / 1000.0;
  boost::json::array buckets;
  buckets.reserve(kBucketCount);
  for (std::size_t i = 0; i < kBucketCount; ++i) {
    boost::json::object b;
    if (i < kBucketBoundsMs.size()) b["le_ms"] = kBucketBoundsMs[i];
    else b["le_ms"] = nullptr;
    b["count"] = load(bucket_counts[i]);
    buckets.push_back(std::move(b));
  }
  o["buckets"] = std::move(buckets);
  return o;
}

std::size_t classify_escalation(std::string_view reason) {
  auto has = [reason](std::string_view phrase) {
    return reason.find(phrase) != std::string_view::npos;
  };
  if (has("project-backed")) return 0;
  if (has("multi-deployment")) return 1;
  if (has("native wire profile") || has("native dialect")) return 2;
  if (has("host policy")) return 3;
  return 4;
}

void Registry::count_escalation(std::string_view reason) {
  escalations[classify_escalation(reason)].fetch_add(1, std::memory_order_relaxed);
}

boost::json::value Registry::snapshot() const {
  boost::json::object o;
  boost::json::object req;
  for (std::size_t i = 0; i < kOutcomeNames.size(); ++i) req[kOutcomeNames[i]] = load(requests[i]);
  o["requests"] = std::move(req);
  o["served_requests"] = load(served_requests);
  boost::json::object esc;
  for (std::size_t i = 0; i < kEscalationNames.size(); ++i) {
    esc[kEscalationNames[i]] = load(escalations[i]);
  }
  o["escalated_requests"] = std::move(esc);
#define GATEWAY_METRICS_SNAPSHOT_COUNTER(field, json) o[json] = load(field);
  GATEWAY_METRICS_COUNTERS(GATEWAY_METRICS_SNAPSHOT_COUNTER)
#undef GATEWAY_METRICS_SNAPSHOT_COUNTER
#define GATEWAY_METRICS_SNAPSHOT_HISTOGRAM(field, json) o[json] = field.snapshot();
  GATEWAY_METRICS_HISTOGRAMS(GATEWAY_METRICS_SNAPSHOT_HISTOGRAM)
#undef GATEWAY_METRICS_SNAPSHOT_HISTOGRAM
  return o;
}

std::string Registry::snapshot_json() const { return jsonio::compact_json(snapshot()); }

}  // namespace metrics

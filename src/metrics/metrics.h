#pragma once
// The process-global, content-free metrics registry: counters and four
// fixed-bucket millisecond histograms, updated with lock-free atomic
// additions at the observing site and never reset.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace metrics {

// The histograms: field name and JSON name, in snapshot order.
#define GATEWAY_METRICS_HISTOGRAMS(X)        \
  X(time_to_first_byte, "time_to_first_byte_ms") \
  X(request_duration, "request_duration_ms")     \
  X(permit_wait, "permit_wait_ms")               \
  X(bridge_call, "bridge_call_ms")

// The plain counters after `requests` and `escalated_requests`, in snapshot
// order.
#define GATEWAY_METRICS_COUNTERS(X)                                        \
  X(open_retries, "open_retries")                                          \
  X(encrypted_reasoning_stripped, "encrypted_reasoning_stripped")          \
  X(encrypted_reasoning_stripped_proactive,                                \
    "encrypted_reasoning_stripped_proactive")                              \
  X(settlement_retries, "settlement_retries")                              \
  X(settlement_give_ups, "settlement_give_ups")                            \
  X(cut_deliveries, "cut_deliveries")                                      \
  X(active_requests, "active_requests")                                    \
  X(active_tasks, "active_tasks")

// Inclusive upper bounds of the histogram buckets in milliseconds; the last
// bucket is open.
inline constexpr std::array<std::uint64_t, 15> kBucketBoundsMs = {
    1, 2, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 30000, 60000};
inline constexpr std::size_t kBucketCount = kBucketBoundsMs.size() + 1;

// The request outcomes, in snapshot order.
enum class Outcome : std::uint8_t { completed, incomplete, failed, cancelled };
inline constexpr std::array<std::string_view, 4> kOutcomeNames = {"completed", "incomplete",
                                                                  "failed", "cancelled"};

// The escalation classes, in snapshot order (`classify_escalation`).
inline constexpr std::array<std::string_view, 5> kEscalationNames = {
    "project_alias", "deployment_pool", "provider_dialect", "host_policy", "other"};

using Counter = std::atomic<std::uint64_t>;

class Histogram {
 public:
  // Records one duration (negative counts as zero).
  void record(std::chrono::nanoseconds elapsed);
  // Records the time elapsed since `start` on the monotonic clock.
  void record_since(std::chrono::steady_clock::time_point start);
  boost::json::value snapshot() const;

  // The bucket a duration of `ms` whole milliseconds falls into.
  static std::size_t bucket_of(std::uint64_t ms);

  std::array<Counter, kBucketCount> bucket_counts{};
  Counter count{0};
  Counter sum_micros{0};
};

struct Registry {
#define GATEWAY_METRICS_DECLARE_HISTOGRAM(field, json) Histogram field;
  GATEWAY_METRICS_HISTOGRAMS(GATEWAY_METRICS_DECLARE_HISTOGRAM)
#undef GATEWAY_METRICS_DECLARE_HISTOGRAM
  std::array<Counter, kOutcomeNames.size()> requests{};
  Counter served_requests{0};
  std::array<Counter, kEscalationNames.size()> escalations{};
#define GATEWAY_METRICS_DECLARE_COUNTER(field, json) Counter field{0};
  GATEWAY_METRICS_COUNTERS(GATEWAY_METRICS_DECLARE_COUNTER)
#undef GATEWAY_METRICS_DECLARE_COUNTER

  void count_request(Outcome outcome) {
    requests[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
  }
  void count_escalation(std::string_view reason);

  // The whole registry as one insertion-ordered JSON object.
  boost::json::value snapshot() const;
  std::string snapshot_json() const;
};

// The process-global registry.
extern Registry METRICS;

// One running task of a serve (a stream, a settlement delivery): counted
// in the serve's own gauge, which its shutdown drain waits on, and in the
// process-wide `active_tasks`, held from construction to destruction.
class ActiveTask {
 public:
  // Counts one in `serve_tasks`; a null gauge counts nothing.
  explicit ActiveTask(std::shared_ptr<Counter> serve_tasks);
  ActiveTask(ActiveTask&& other) noexcept = default;
  ActiveTask& operator=(ActiveTask&&) = delete;
  ActiveTask(const ActiveTask&) = delete;
  ActiveTask& operator=(const ActiveTask&) = delete;
  // Takes the one back.
  ~ActiveTask();
  // One more count in the same serve's gauge, for a task this one spawns.
  ActiveTask another() const { return ActiveTask(serve_tasks_); }

 private:
  std::shared_ptr<Counter> serve_tasks_;
};

// Sorts an escalation reason into its class index (0 to 4).
std::size_t classify_escalation(std::string_view reason);

}  // namespace metrics

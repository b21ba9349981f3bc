#pragma once
// The state every handler receives: shared handles (cheap to copy), the
// derived durations and the two counters.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "server/config.h"

namespace bridge {
class Bridge;
}
namespace runtime {
class Semaphore;
struct AnswerRelease;
}
namespace upstream::network {
class UpstreamClient;
}
namespace guardrails::detector {
class Detector;
}
namespace capture::collector {
class Collector;
}
namespace replay {
class ReplayStore;
}

namespace server::http {
struct BodyBytes;
}

namespace server {

using DetectorMap = std::map<std::string, std::shared_ptr<const guardrails::detector::Detector>>;
using Counter = std::atomic<std::uint64_t>;

struct AppState {
  std::shared_ptr<bridge::Bridge> bridge;
  std::shared_ptr<const upstream::network::UpstreamClient> upstream;
  bool public_upstreams_only = false;
  std::shared_ptr<runtime::Semaphore> request_permits;
  Duration request_timeout{};
  Duration time_to_first_byte{};
  double time_to_first_byte_per_million = 0.0;  // seconds
  Duration time_to_first_token{};
  std::optional<Duration> pre_first_byte_budget;
  // Detached tasks in flight (streaming response tasks, clean-up tasks of
  // dropped attempt guards); the shutdown drain waits for them.
  std::shared_ptr<Counter> active_tasks;
  // Requests begun by the counting routes; read by the idle reclaim.
  std::shared_ptr<Counter> served_count;
  // The idempotency store (4096 entries, 64 MiB of completed bytes, 24 h
  // retention), empty at start-up.
  std::shared_ptr<replay::ReplayStore> replay;
  std::shared_ptr<capture::collector::Collector> capture;
  std::shared_ptr<const DetectorMap> detectors;
  // The request-body bytes the process's handlers hold, and what they
  // derive from them: for a request that does not come through a server
  // connection (a WebSocket frame), charged against the same count.
  std::shared_ptr<http::BodyBytes> body_bytes;
  // Set once a stop's grace has ended: a wait the answer's account does
  // not need (a continuation being stored) ends then, as at the deadline.
  std::shared_ptr<runtime::AnswerRelease> stop_release;
};

using Clock = std::chrono::steady_clock;

// The earlier of `deadline` and the request's start plus the pre-first-byte
// budget; none without a budget.
std::optional<Clock::time_point> pre_first_byte_deadline(const AppState& state,
                                                        Clock::time_point deadline);

}  // namespace server

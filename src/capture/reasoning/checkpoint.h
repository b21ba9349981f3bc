#pragma once
// The reasoning checkpoint's synchronous part. With `settlement_required`,
// a request-only copy of the pending record must be accepted by delivery
// before any winning output reaches the client; the route starts the
// checkpoint here and then waits (until its request deadline) on the
// verdict, settling the winning attempt itself when it fails.

#include <memory>
#include <string>
#include <string_view>

#include "capture/collector/collector.h"

namespace capture::reasoning {

inline constexpr std::string_view kCheckpointFailed = "capture checkpoint failed";
inline constexpr std::string_view kCheckpointDeadline = "capture checkpoint deadline exceeded";

// Finishes a pending capture whose checkpoint never completed: released
// while armed, it marks the entry unexposed and finishes its output with
// nothing (its reasoning, tool calls and thought parts are emptied).
class UnexposedCheckpoint {
 public:
  UnexposedCheckpoint(std::shared_ptr<collector::Collector> collector, std::string request_id)
      : collector_(std::move(collector)), request_id_(std::move(request_id)) {}
  UnexposedCheckpoint(const UnexposedCheckpoint&) = delete;
  UnexposedCheckpoint& operator=(const UnexposedCheckpoint&) = delete;
  ~UnexposedCheckpoint() { release(); }

  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }
  // Runs the release now (a no-op when disarmed).
  void release();

 private:
  std::shared_ptr<collector::Collector> collector_;
  std::string request_id_;
  bool armed_ = true;
};

struct CheckpointStart {
  enum class Outcome {
    not_captured,  // no pending entry: nothing to wait for
    failed,        // "capture checkpoint failed" at once
    waiting,       // wait on `verdict`
  } outcome = Outcome::not_captured;
  std::shared_ptr<collector::Verdict> verdict;
};

// Pins the entry, builds the checkpoint record and hands it to delivery.
// The caller has already returned early when there is no collector, the
// winner did not commit, the winning rung bills the customer's own account,
// or settlement is not required; it keeps an armed UnexposedCheckpoint until
// the verdict is positive.
CheckpointStart start_checkpoint(collector::Collector& collector, std::string_view request_id);

}  // namespace capture::reasoning

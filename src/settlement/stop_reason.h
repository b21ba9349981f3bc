#pragma once
// Why a request stopped whose final account a late reply gives (the reply
// of a "start_attempt" its task stopped waiting for). The task leaves with
// one reason (its client left); a refusal found after the drop (the input
// verdict that dropped the walk) names the request's failure in its place,
// as long as the reply has not been honoured yet.

#include <mutex>
#include <optional>
#include <utility>

#include "errors/failure.h"

namespace settlement {

class StopReason {
 public:
  void refine(errors::Failure why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!taken_) refined_ = std::move(why);
  }
  // Read once, when the reply is honoured: the refined reason, else the one
  // the task left with.
  errors::Failure take(const errors::Failure& left_with) {
    std::lock_guard<std::mutex> lock(mutex_);
    taken_ = true;
    return refined_ ? *refined_ : left_with;
  }

 private:
  std::mutex mutex_;
  std::optional<errors::Failure> refined_;
  bool taken_ = false;
};

}  // namespace settlement

/*
 * A first-in, first-out queue bounded by message count and payload bytes, with an optional budget
 * charge held beside each payload until it is popped.
 */
#include "route_responses_ws/pending.h"

#include <utility>

namespace route_responses_ws {

bool PendingFrames::push(Message message) {
  const std::size_t n = message.payload.size();
  // Subtracting avoids overflow, as `bytes_` never exceeds the maximum: with 67108860 bytes held,
  // a payload of 4 fits and one of 5 does not.
  if (frames_.size() < kMaxPendingFrames && n <= kMaxPendingBytes - bytes_) {
    Queued queued;
    if (budget_ != nullptr && n > 0) {
      queued.charge = budget_->charge(message.payload.capacity());
      if (!queued.charge) {
        std::string().swap(message.payload);
        message.over_budget = true;
      }
    }
    // Read after a possible drop, so a dropped payload counts as 0.
    queued.bytes = message.payload.size();
    queued.message = std::move(message);
    bytes_ += queued.bytes;
    frames_.push_back(std::move(queued));
    return false;
  }
  overflowed_ = true;
  return true;
}

std::optional<Message> PendingFrames::pop() {
  if (frames_.empty()) return std::nullopt;
  Queued out = std::move(frames_.front());
  frames_.pop_front();
  bytes_ -= out.bytes;
  return std::move(out.message);
}

}  // namespace route_responses_ws

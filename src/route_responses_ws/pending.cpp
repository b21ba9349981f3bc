#include "route_responses_ws/pending.h"

#include <utility>

namespace route_responses_ws {

bool PendingFrames::push(Message message) {
  const std::size_t n = message.payload.size();
  if (frames_.size() < kMaxPendingFrames && n <= kMaxPendingBytes - bytes_) {
    bytes_ += n;
    frames_.push_back(std::move(message));
    return false;
  }
  overflowed_ = true;
  return true;
}

std::optional<Message> PendingFrames::pop() {
  if (frames_.empty()) return std::nullopt;
  Message out = std::move(frames_.front());
  frames_.pop_front();
  bytes_ -= out.payload.size();
  return out;
}

}  // namespace route_responses_ws

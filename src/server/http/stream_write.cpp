#include "server/http/stream_write.h"

#include <algorithm>

namespace server::http {

bool StreamWrite::queued(std::uint64_t bytes, Clock::time_point now) {
  if (bytes == 0) return false;
  queued_ += bytes;
  if (due_) return false;
  ends_at_ = queued_;
  due_ = now + bound_;
  return true;
}

void StreamWrite::sent(std::uint64_t bytes, Clock::time_point now) {
  sent_ = std::min(sent_ + bytes, queued_);
  if (!due_ || sent_ < ends_at_) return;
  due_.reset();
  if (sent_ < queued_) {
    ends_at_ = queued_;
    due_ = now + bound_;
  }
}

}  // namespace server::http

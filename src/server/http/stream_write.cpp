#include "server/http/stream_write.h"

#include <algorithm>
#include <cstring>
#include <utility>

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

bool StreamOut::hold(std::string bytes, bool end, Clock::time_point now) {
  bytes_ = std::move(bytes);
  offset_ = 0;
  end_ = end;
  streamed_ = !end;
  return write_.queued(bytes_.size() + (end ? 1 : 0), now);
}

bool StreamOut::append(std::string_view bytes, Clock::time_point now) {
  bytes_.append(bytes);
  return write_.queued(bytes.size(), now);
}

bool StreamOut::end(Clock::time_point now) {
  end_ = true;
  return write_.queued(1, now);
}

StreamOut::Taken StreamOut::take(std::uint8_t* into, std::size_t length, Clock::time_point now) {
  Taken taken;
  taken.bytes = std::min(length, queued());
  std::memcpy(into, bytes_.data() + offset_, taken.bytes);
  offset_ += taken.bytes;
  if (queued() == 0) {
    bytes_.clear();
    offset_ = 0;
    if (end_) {
      std::string().swap(bytes_);
      taken.ended = true;
    }
  } else if (streamed_ && offset_ >= kHighWater) {
    // A stream's queue is kept short; a whole answer is sent from where it
    // lies (moving it down would copy it again and again).
    bytes_.erase(0, offset_);
    offset_ = 0;
  }
  write_.sent(taken.bytes + (taken.ended ? 1 : 0), now);
  return taken;
}

void StreamOut::clear() {
  std::string().swap(bytes_);
  offset_ = 0;
}

}  // namespace server::http

#pragma once
// The bound on one write to a client, kept for an HTTP/2 stream as HTTP/1.1
// keeps it for its socket. HTTP/1.1 writes what a response has ready in one
// write that must end within the bound, and the socket shows a client that
// does not read. A stream's bytes wait instead for the client's window,
// which a client may never open (nor the connection's) while it reads every
// frame it is sent. So a stream's write is what it had queued when its last
// write ended (a whole answer: all of it), and it must be out within the
// bound from when it began. Its end counts as one byte: the frame that ends
// a stream waits for the window as its data does.

#include <chrono>
#include <cstdint>
#include <optional>

namespace server::http {

class StreamWrite {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StreamWrite(Clock::duration bound) : bound_(bound) {}

  // `bytes` more were queued for the client; true when that began a write.
  bool queued(std::uint64_t bytes, Clock::time_point now);
  // `bytes` of what was queued went to the client. The write in progress
  // ends once all it held went; what was queued meanwhile begins the next.
  void sent(std::uint64_t bytes, Clock::time_point now);
  // When the write in progress must have ended; none while nothing waits.
  std::optional<Clock::time_point> due() const { return due_; }

 private:
  Clock::duration bound_;
  std::uint64_t queued_ = 0;
  std::uint64_t sent_ = 0;
  // Where the write in progress ends, counted as `queued_` is.
  std::uint64_t ends_at_ = 0;
  std::optional<Clock::time_point> due_;
};

}  // namespace server::http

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
//
// `StreamOut` is what a stream's answer has queued for its DATA frames,
// kept with that write: every byte queued or taken is counted there.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The answer of one HTTP/2 stream on its way to nghttp2's DATA frames: a
// whole answer sent from where it lies, or a streamed one's queue, kept
// short.
class StreamOut {
 public:
  using Clock = StreamWrite::Clock;
  // A streamed answer waits for its client while this much is queued.
  static constexpr std::size_t kHighWater = 64 * 1024;

  explicit StreamOut(Clock::duration bound) : write_(bound) {}

  // The answer's first bytes: a whole answer when `end` (nothing follows),
  // else what a streamed one has at once. True when that began a write.
  bool hold(std::string bytes, bool end, Clock::time_point now);
  // A streamed answer's next bytes, or its end; true when that began a
  // write.
  bool append(std::string_view bytes, Clock::time_point now);
  bool end(Clock::time_point now);

  struct Taken {
    std::size_t bytes = 0;
    // They were the answer's last: its end goes with them.
    bool ended = false;
  };
  // Copies at most `length` of the queued bytes to `into`.
  Taken take(std::uint8_t* into, std::size_t length, Clock::time_point now);

  std::size_t queued() const { return bytes_.size() - offset_; }
  // Whether the answer's end is queued.
  bool ending() const { return end_; }
  bool full() const { return queued() >= kHighWater; }
  // When the write in progress must have ended (`StreamWrite::due`).
  std::optional<Clock::time_point> due() const { return write_.due(); }
  // Lets go of the queued bytes at once.
  void clear();

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
  bool end_ = false;
  bool streamed_ = false;
  StreamWrite write_;
};

}  // namespace server::http

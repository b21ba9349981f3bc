#pragma once
// The answer of one HTTP/2 stream on its way to nghttp2's DATA frames, and
// the bound on its writing. A stream's bytes wait for the client's window,
// which a client may never open (nor the connection's) while it reads every
// frame it is sent, so the socket never shows it: the stream's own progress
// is bounded, as every write to a client is (`WriteProgress`), from when
// bytes are queued until they are taken into frames. Its end counts as a
// byte: the frame that ends a stream waits for the window as its data does.
//
// A stream sees its progress one frame at a time, in its turn among the
// connection's streams: a connection read well above the floor may leave a
// stream waiting longer than the stall bound for its next frame. So a
// stream is judged beside its connection, whose progress is what the
// client's socket acknowledged (whatever windows the client chose): while
// the client keeps the stream's window open and the socket moves, the
// stream only waits its turn; when the socket stops, the connection is cut
// and every stream with it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/http/write_progress.h"

namespace server::http {

// A whole answer sent from where it lies, or a streamed one's queue, kept
// short.
class StreamOut {
 public:
  using Clock = WriteProgress::Clock;
  // A streamed answer waits for its client while this much is queued.
  static constexpr std::size_t kHighWater = 64 * 1024;

  explicit StreamOut(WritePace pace) : write_(pace, Sightings::taken) {}

  // The answer's first bytes: a whole answer when `end` (nothing follows),
  // else what a streamed one has at once. True when bytes now wait.
  bool hold(std::string bytes, bool end, Clock::time_point now);
  // A streamed answer's next bytes, or its end; true when that made bytes
  // wait where none did.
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
  // When the stream is cut unless more is taken meanwhile; none while
  // nothing waits.
  std::optional<Clock::time_point> due() const { return write_.due(); }
  WriteCut cut(Clock::time_point now) const { return write_.cut(now); }
  // Why the stream is cut at `now`, judged beside `link`, the progress of
  // its connection's socket: none before it is due, nor while it waits
  // its turn (`waits_turn`: the client's window for it is open, or its
  // frames are still on their way to a client that has not read them yet)
  // and the link waits and is not cut itself (its bound then starts
  // afresh). A stream whose window its client keeps shut having read its
  // frames is cut at its own bound, whatever its connection's other streams
  // do.
  WriteCut judge(bool waits_turn, const WriteProgress& link, Clock::time_point now);
  // The stream's share of its connection's floor rate.
  void share(std::uint64_t writers) { write_.share(writers); }
  // The answer's bytes taken into frames.
  std::uint64_t delivered() const { return write_.delivered(); }
  // A whole answer's size; none for a stream.
  std::optional<std::uint64_t> size() const { return streamed_ ? std::nullopt : std::optional(size_); }
  // Lets go of the queued bytes at once.
  void clear();

 private:
  // Bytes (or the end) wait now: their write begins unless it had.
  bool waiting(Clock::time_point now);

  std::string bytes_;
  std::size_t offset_ = 0;
  bool end_ = false;
  bool streamed_ = false;
  std::uint64_t size_ = 0;
  WriteProgress write_;
};

// The DATA frames of one connection's streams on their way to the client,
// numbered in the order they were made, and how far the client is known to
// have read them: a window it reopens for bytes it took (a stream's or the
// connection's) tells that it read that many of the stream's (or the
// connection's) oldest bytes in flight. A stream whose window is shut while
// its last frame is not yet read waits its turn behind the frames ahead of
// it; one whose frames were read past and whose window stays shut was
// stopped by its client.
class FramesRead {
 public:
  // The frames tracked on each stream (and the connection) at once; more
  // are counted but not tracked (the client is then known to have read
  // less, never more).
  static constexpr std::size_t kMostTracked = 1024;

  // A frame of `bytes` of stream `id` was made: its number.
  std::uint64_t made(std::int32_t id, std::uint64_t bytes);
  // The client reopened the window of stream `id` (0: the connection's) by
  // `bytes`.
  void reopened(std::int32_t id, std::uint64_t bytes);
  // Whether the client read frame `number` or one made after it.
  bool read_past(std::uint64_t number) const { return number != 0 && number <= read_; }
  // Stream `id` closed.
  void forget(std::int32_t id) { queues_.erase(id); }

 private:
  struct Queue {
    // Each tracked frame's number, and the bytes made on the queue up to
    // its end.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> frames;
    std::uint64_t made = 0;
    std::uint64_t reopened = 0;
  };
  void track(Queue& queue, std::uint64_t number, std::uint64_t bytes);

  std::map<std::int32_t, Queue> queues_;
  std::uint64_t made_ = 0;
  std::uint64_t read_ = 0;
};

}  // namespace server::http

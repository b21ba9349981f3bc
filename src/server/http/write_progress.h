#pragma once
// The bound on a write to a client, over its progress rather than its size:
// a write is cut when no byte of it has gone for the stall bound, or when
// it goes slower than a floor rate, averaged over windows of its waiting
// time. A client that keeps reading receives an answer of any size, however
// slowly it reads above the floor; one that stops is cut within the bound;
// one that takes a byte now and then, holding its answer (and the memory
// charged to it) for hours, is cut at the end of the first window it fell
// below the floor in.
//
// The windows run only while bytes wait for the client: an answer written
// in several writes (a stream waiting for its producer between them) is
// judged on the time its writes waited, not on the time between them.
//
// The writer sees its progress only now and then (when the socket wakes it
// after much of its buffer drained, or one frame at a time): the bytes seen
// at once went over the time since the last look, and are spread over it,
// so that each window is judged on the bytes that went in it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace server::http {

struct WritePace {
  using Duration = std::chrono::steady_clock::duration;
  // No byte gone for this long cuts the write.
  Duration stall = std::chrono::seconds(60);
  // Fewer bytes than this a second over a window cuts it (0: no floor).
  std::uint64_t min_rate = 0;
  Duration window = std::chrono::seconds(60);
};

// Why a write was cut: head_refused when the HTTP library would not write
// the answer's head at all.
enum class WriteCut { none, stalled, too_slow, head_refused };
std::string_view write_cut_name(WriteCut cut);

// How a writer sees its progress.
enum class Sightings {
  // It may look at any instant, and a look that finds nothing means that
  // nothing went (a socket's acknowledged bytes): a window is judged at its
  // end.
  looks,
  // It sees bytes only as they are taken (an HTTP/2 stream's frames, one
  // at a time round the connection's streams): nothing seen yet is not
  // nothing gone, so a window is judged once bytes seen after its end tell
  // what went in it, and a write that shows none is cut by the stall bound.
  taken,
};

class WriteProgress {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WriteProgress(WritePace pace, Sightings sightings = Sightings::looks)
      : pace_(pace), sightings_(sightings) {}

  // Bytes wait for the client from `now` (nothing if they already did).
  void begin(Clock::time_point now);
  // `bytes` went to the client since the last look (or since bytes began
  // to wait): they are spread over that time. A look that finds nothing
  // (`bytes` 0) counts as a look.
  void sent(std::uint64_t bytes, Clock::time_point now);
  // Nothing waits any more: the window's clock stops.
  void end(Clock::time_point now);
  // The floor's share of this write: `writers` writes to one client share
  // its link (the streams of one HTTP/2 connection), each judged on its part.
  void share(std::uint64_t writers) { share_ = writers == 0 ? 1 : writers; }

  bool waiting() const { return waiting_; }
  // When the write is cut unless more goes meanwhile; none while nothing
  // waits.
  std::optional<Clock::time_point> due() const;
  // Why the write is cut at `now`: none before it is due.
  WriteCut cut(Clock::time_point now) const;
  // Every byte that went.
  std::uint64_t delivered() const { return delivered_; }
  // When the writer last looked (or bytes began to wait).
  Clock::time_point looked() const { return look_; }
  // The wait until `now` was not this write's client's doing (the writer
  // waited its turn behind others sharing the link, which is bounded on
  // its own): the windows and the stall bound start afresh from `now`.
  void excuse(Clock::time_point now);

 private:
  // Spreads `bytes` over the time from the last look to `now`, closing the
  // windows that ended by `now`; one below the floor marks the write too
  // slow.
  void roll(std::uint64_t bytes, Clock::time_point now);
  std::uint64_t quota() const;

  WritePace pace_;
  Sightings sightings_;
  std::uint64_t share_ = 1;
  bool waiting_ = false;
  bool too_slow_ = false;
  // When bytes were last seen going (the stall bound runs from it), and
  // when the writer last looked.
  Clock::time_point last_{};
  Clock::time_point look_{};
  // Where the current window began, on the clock shifted by the time
  // nothing waited.
  Clock::time_point window_start_{};
  // The waiting time the current window has run while nothing waits.
  Clock::duration used_{};
  std::uint64_t window_bytes_ = 0;
  std::uint64_t delivered_ = 0;
};

// What a cut answer's line names.
struct CutAnswer {
  std::string_view request_id;  // empty: unknown
  std::string_view method;
  std::string_view route;
  std::string_view transport;  // "http1", "http2", "websocket"
  std::uint64_t delivered = 0;
  std::optional<std::uint64_t> size;  // the answer's bytes when known
  WriteCut why = WriteCut::stalled;
};
// Writes the answer's "answer_cut" line and counts it in the metrics'
// `cut_deliveries`.
void report_cut(const CutAnswer& cut);

}  // namespace server::http

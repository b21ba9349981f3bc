#pragma once
// The bound on a write to a client, over its progress rather than its size:
// a write is cut when no byte of it has gone for the stall bound once it is
// behind a floor rate, or when it falls behind that floor by more than the
// floor's allowance (the floor's bytes over one window of time). A client
// that keeps reading receives an answer of any size, however slowly it
// reads above the floor; one that stops is cut once the stall bound passed
// and its lead over the floor is spent; one that takes a byte now and
// then, holding its answer (and the memory charged to it) for hours, is cut
// once it is a window's worth behind the floor.
//
// A client's kernel tells what its reader took only in steps: it reopens
// its receive window once a good part of its buffer is free, and it grows
// that buffer as soon as its reader once reads quickly, so a reader at the
// floor shows nothing for up to a step's time at the floor (a step of a
// grown buffer takes many times the stall bound). Its kernel acknowledged
// what the buffer holds before it went quiet, though: counted from when
// bytes began to wait, what a reader at or above the floor acknowledged is
// never less than the floor's due, save for what it banked beyond its
// lead. The lead is the widest the client's receive window was seen open
// (a step is never wider; a writer sees a step it filled at once in the
// bytes acknowledged at its next look), at least the allowance and at
// most the floor's bytes over `lead` (which holds the largest step,
// `kReceiveWindowStep`). So the stall bound cuts only a write behind the floor: a reader that stopped
// ahead of it is cut once its lead is spent, as one reading on at the
// floor would have shown its next step by then; one that never showed a
// wide window, within the stall bound.
//
// The floor runs only while bytes wait for the client: an answer written in
// several writes (a stream waiting for its producer between them) is judged
// on the time its writes waited, not on the time between them.
//
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace server::http {

// The most a client's kernel in its default configuration lets its
// receive window fill before it tells its sender what it read, once it
// grew the buffer for a reader that read quickly: steps of 260 KB to
// 1.1 MB are seen, and this holds the widest twice over.
inline constexpr std::uint64_t kReceiveWindowStep = 2 * 1024 * 1024;

struct WritePace {
  using Duration = std::chrono::steady_clock::duration;
  // No byte gone for this long cuts a write behind the floor (any write
  // without one).
  Duration stall;
  // The floor, in bytes a second (0: none): a write is cut once it is
  // `min_rate` × `window` bytes behind it.
  std::uint64_t min_rate;
  Duration window;
  // A write may be ahead of the floor by the widest its client's receive
  // window was seen open, at least the allowance and `min_rate` × `lead` bytes at
  // most: what a reader banks by reading quickly holds its next step, not
  // hours of silence.
  Duration lead;
};

// Why a write was cut: head_refused when the HTTP library would not write
// the answer's head at all; stopped when the run time went with a stop
// while the answer was still being written (its client read it more
// slowly than the stop's graces allowed).
enum class WriteCut { none, stalled, too_slow, head_refused, stopped };
std::string_view write_cut_name(WriteCut cut);

// How a writer sees its progress.
enum class Sightings {
  // It may look at any instant, and a look that finds nothing means that
  // nothing went (a socket's acknowledged bytes): the floor is judged at
  // the instant the write would fall its allowance behind.
  looks,
  // It sees bytes only as they are taken (an HTTP/2 stream's frames, one
  // at a time round the connection's streams): nothing seen yet is not
  // nothing gone, so the floor is judged at each sighting, and a write that
  // shows none is cut by the stall bound.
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
  // to wait). A look that finds nothing (`bytes` 0) counts as a look.
  void sent(std::uint64_t bytes, Clock::time_point now);
  // Nothing waits any more: the window's clock stops.
  void end(Clock::time_point now);
  // The client's kernel showed a receive window of `bytes`: it may reopen
  // it by as much at once, and the write may be as far ahead of the floor
  // (within the pace's lead).
  void window(std::uint64_t bytes) { window_ = std::max(window_, bytes); }
  // The floor's share of this write: `writers` writes to one client share
  // its link (the streams of one HTTP/2 connection), each judged on its part.
  void share(std::uint64_t writers) { share_ = writers == 0 ? 1 : writers; }

  bool waiting() const { return waiting_; }
  // When the write is cut unless more goes meanwhile; none while nothing
  // waits.
  std::optional<Clock::time_point> due() const;
  // When the writer looks next: when the write is due, or sooner. A look
  // credits what it finds to its own instant, so a client that took its
  // last bytes just after one look would be seen doing so a whole bound
  // later, and cut nearly two bounds after it stopped; a writer that sees
  // only at its looks looks an eighth of the stall bound apart at most,
  // which puts a cut within an eighth past the bound.
  std::optional<Clock::time_point> next_look() const;
  // Why the write is cut at `now`: none before it is due.
  WriteCut cut(Clock::time_point now) const;
  // Every byte that went.
  std::uint64_t delivered() const { return delivered_; }
  // When the writer last looked (or bytes began to wait).
  Clock::time_point looked() const { return look_; }
  // The wait until `now` was not this write's client's doing (the writer
  // waited its turn behind others sharing the link, which is bounded on
  // its own): the stall bound starts afresh from `now`, and the write is
  // behind the floor no more.
  void excuse(Clock::time_point now);

 private:
  // Counts `bytes` seen at `now` against the floor's due since the last
  // look; a write its allowance behind is marked too slow.
  void roll(std::uint64_t bytes, Clock::time_point now);
  // The floor's share of this write, in bytes a second, how far behind it
  // the write may fall, and how far ahead it may be.
  long double rate() const;
  long double allowance() const;
  long double most_ahead() const;
  // When the write, seeing nothing more, is no longer ahead of the floor;
  // with no floor, when it began to wait.
  Clock::time_point lead_spent() const;
  // When no byte gone cuts the write.
  Clock::time_point stalled() const;

  WritePace pace_;
  Sightings sightings_;
  std::uint64_t share_ = 1;
  bool waiting_ = false;
  bool too_slow_ = false;
  // When bytes were last seen going (the stall bound runs from it), and
  // when the writer last looked.
  Clock::time_point last_{};
  Clock::time_point look_{};
  // The bytes seen beyond what the floor asked of the waiting time so far
  // (negative: behind it), at most the lead's.
  long double ahead_ = 0;
  std::uint64_t delivered_ = 0;
  // The widest its client's receive window was seen open.
  std::uint64_t window_ = 0;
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

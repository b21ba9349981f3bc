// The bound on a write to a client (`WriteProgress`), and an HTTP/2
// stream's answer on its way into frames (`StreamOut`), driven on a clock
// of their own by a reader of random pace: steady between the moments the
// writer sees it, stopping, resuming, sharing its link with other writes,
// and a producer that queues bytes, pauses (nothing waits) and ends. Judged
// by a simple model kept beside them, not by their own arithmetic:
// - every byte queued is taken once, in order, and the end once, after the
//   last byte; the delivered count is what was taken;
// - a cut for no progress comes only once no byte went for the stall bound
//   since bytes began to wait and the write's lead over the floor is spent
//   (none without a floor), and such a write is cut;
// - a cut below the floor comes only once the write is its allowance (the
//   floor's share over one window) behind the floor: over the waiting time
//   from its start, or from any look at which it was credited the most it
//   may be ahead (its lead: the widest window its client showed, at least
//   the allowance and at most the floor's share over the pace's lead), the
//   bytes seen fell short of what the floor's share asked of that time by
//   the allowance; and such a write is cut. A writer that looks (a socket's acknowledged bytes: a look that
//   finds nothing means nothing went) is cut at the instant it falls that
//   far behind; one that sees bytes only as they are taken (a stream's
//   frames) at its first sighting after, and one that shows nothing is cut
//   by the stall bound.
// Three drivers: the socket's (bytes seen when the socket wakes the writer
// and when its bound falls due, as `write_paced` looks), the stream's
// (bytes taken in frames when the reader's window opens; the bound judged
// when due, as the connection's watch does), and a stream waiting its turn
// judged beside its connection's link (`StreamOut::judge`).
#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "server/http/stream_write.h"
#include "server/http/write_progress.h"

namespace {

using server::http::Sightings;
using server::http::StreamOut;
using server::http::WriteCut;
using server::http::WritePace;
using server::http::WriteProgress;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

using Bytes = fuzz::Draws;

// The model: time in milliseconds from the start; waiting time counts only
// while bytes (or the end) wait for the client. Each look's bytes and the
// floor's share in effect when it was seen are kept; what the write is
// ahead of the floor after look k is the least, over every start j (the
// write's beginning, credited nothing, or a look, credited the lead in
// effect there), of the start's credit plus the bytes seen after it less
// what the floor asked of the waiting time after it. The code keeps one
// running figure; the model takes the least over the starts afresh.
class Model {
 public:
  Model(const WritePace& pace, Sightings sightings)
      : pace_(pace), sightings_(sightings), window_ms_(std::chrono::duration_cast<ms>(pace.window).count()) {}

  void begin(std::int64_t now) {
    if (waiting_) return;
    waiting_ = true;
    since_ = now;
    last_look_ = waited(now);
    last_byte_ = now;
  }
  // `bytes` seen at `now`, against the floor's share now in effect over the
  // waiting time since the last look.
  void seen(std::uint64_t bytes, std::int64_t now) {
    if (!waiting_) return;
    const std::int64_t b = waited(now);
    if (floor_runs() && !behind_) {
      looks_.push_back(Look{static_cast<long double>(bytes), rate() * static_cast<long double>(b - last_look_) / 1000,
                            most()});
      const long double a = ahead();
      behind_may_ |= a <= -allowance() + kSlack;
      behind_must_ |= a <= -allowance() - kSlack;
      behind_ = behind_must_;
    }
    last_look_ = b;
    if (bytes > 0) last_byte_ = now;
  }
  void end(std::int64_t now) {
    if (!waiting_) return;
    seen(0, now);
    waited_before_ = waited(now);
    waiting_ = false;
  }
  void share(std::uint64_t writers) { share_ = writers == 0 ? 1 : writers; }
  void window(std::uint64_t bytes) { window_ = std::max(window_, bytes); }

  bool waiting() const { return waiting_; }
  std::int64_t waited(std::int64_t now) const { return waited_before_ + (waiting_ ? now - since_ : 0); }
  // The next moment after `now` a cut may come owed: the stall bound, or
  // for a writer that looks, the instant it falls its allowance behind
  // (none while nothing waits). A writer that sees bytes only as they are
  // taken is judged at its next sighting.
  std::optional<std::int64_t> next_owed(std::int64_t now) const {
    if (!waiting_) return std::nullopt;
    std::int64_t at = std::max(now + 1, last_byte_ + stall_ms());
    if (floor_runs()) {
      // No cut for no progress before the lead is spent.
      const long double ms_left = ahead() * 1000 / rate();
      const std::int64_t spent = last_look_ + static_cast<std::int64_t>(std::ceil(std::max<long double>(ms_left, 0))) + 1;
      at = std::max(at, now + (spent - waited(now)));
    }
    if (sightings_ == Sightings::looks && floor_runs()) {
      const long double ms_left = (ahead() + allowance()) * 1000 / rate();
      const std::int64_t falls = last_look_ + static_cast<std::int64_t>(std::ceil(std::max<long double>(ms_left, 0))) + 1;
      at = std::min(at, std::max(now + 1, now + (falls - waited(now))));
    }
    return at;
  }

  // Whether a cut for `why` at `now` is one the reader earned.
  bool earned(WriteCut why, std::int64_t now) const {
    if (why == WriteCut::stalled) {
      return waiting_ && now - last_byte_ >= stall_ms() && (!floor_runs() || lead_left(now) <= kSlack);
    }
    if (why != WriteCut::too_slow || !floor_runs()) return false;
    return behind_may_ || projected(now) <= -allowance() + kSlack;
  }
  // Whether the write must have been cut by `now`: stopped for the stall
  // bound, or its allowance behind at a look (for a writer that looks, at
  // any instant), whatever the rounding.
  bool owed(std::int64_t now) const {
    if (!waiting_) return false;
    if (now - last_byte_ >= stall_ms() && (!floor_runs() || lead_left(now) <= -kSlack)) return true;
    if (!floor_runs()) return false;
    return behind_must_ || projected(now) <= -allowance() - kSlack;
  }

 private:
  struct Look {
    long double bytes = 0;
    long double asked = 0;      // what the floor's share asked since the look before
    long double most = 0;       // the lead in effect at the look
  };
  // Rounding room: the code counts nanoseconds, the model milliseconds.
  static constexpr long double kSlack = 1;

  bool floor_runs() const { return pace_.min_rate != 0 && window_ms_ > 0; }
  std::int64_t stall_ms() const { return std::chrono::duration_cast<ms>(pace_.stall).count(); }
  long double rate() const { return static_cast<long double>(pace_.min_rate) / static_cast<long double>(share_); }
  long double allowance() const { return rate() * static_cast<long double>(window_ms_) / 1000; }
  // The most the write may be ahead of the floor.
  long double most() const {
    const long double lead = rate() * static_cast<long double>(std::chrono::duration_cast<ms>(pace_.lead).count()) / 1000;
    return std::max(allowance(), std::min(lead, static_cast<long double>(window_)));
  }
  // How far ahead of the floor the write is after the last look.
  long double ahead() const {
    long double from_start = 0;
    for (const Look& l : looks_) from_start += l.bytes - l.asked;
    long double least = from_start;
    long double after = 0;  // the bytes less the asked after look j
    for (std::size_t j = looks_.size(); j-- > 0;) {
      least = std::min(least, looks_[j].most + after);
      after += looks_[j].bytes - looks_[j].asked;
    }
    return least;
  }
  // Where the write stands at `now` with nothing seen since its last look,
  // whoever sees it: what is left of its lead.
  long double lead_left(std::int64_t now) const {
    return ahead() - rate() * static_cast<long double>(waited(now) - last_look_) / 1000;
  }
  // For a writer that looks, where it stands at `now` with nothing seen
  // since its last look.
  long double projected(std::int64_t now) const {
    if (sightings_ != Sightings::looks || !waiting_) return allowance();
    return ahead() - rate() * static_cast<long double>(waited(now) - last_look_) / 1000;
  }

  WritePace pace_;
  Sightings sightings_;
  std::int64_t window_ms_;
  std::uint64_t share_ = 1;
  std::uint64_t window_ = 0;
  std::vector<Look> looks_;
  bool waiting_ = false;
  std::int64_t since_ = 0;
  std::int64_t waited_before_ = 0;
  std::int64_t last_look_ = 0;
  std::int64_t last_byte_ = 0;
  bool behind_may_ = false;
  bool behind_must_ = false;
  bool behind_ = false;
};

const Clock::time_point kEpoch = Clock::time_point{} + std::chrono::hours(1000);
Clock::time_point at(std::int64_t t) { return kEpoch + ms(t); }
// A due instant on the harness's clock: the first millisecond at or after
// it.
std::int64_t ms_of(Clock::time_point t) { return std::chrono::ceil<ms>(t - kEpoch).count(); }

WritePace pace_of(Bytes& in) {
  WritePace pace{};
  pace.window = std::chrono::seconds(in.next() % 10 + 1);
  pace.stall = std::chrono::seconds(in.next() % 30 + 1);
  const unsigned rate = in.next() % 9;
  pace.min_rate = rate == 0 ? 0 : rate * 250;
  pace.lead = std::chrono::seconds(in.next() % 60 + 1);
  return pace;
}

// Judges the code's verdict at `now` against the model's; true when the
// write was cut (the run ends there).
bool judge(WriteCut why, Model& model, std::int64_t now) {
  if (why != WriteCut::none) {
    fuzz::require(model.earned(why, now), why == WriteCut::stalled ? "cut for no progress while bytes went"
                                                                      : "a reader at the floor was cut");
    return true;
  }
  fuzz::require(!model.owed(now), "a write owed its cut went on");
  return false;
}

// The socket's driver: one write's bytes wait; each step the reader reads
// at a steady rate for a while and the socket wakes the writer at its end,
// or the bound falls due first and the writer looks then.
void socket_write(Bytes& in) {
  const WritePace pace = pace_of(in);
  WriteProgress progress(pace);
  Model model(pace, Sightings::looks);
  std::int64_t now = 0;
  std::uint64_t sent = 0;
  while (!in.done()) {
    const unsigned op = in.next();
    if (op % 8 == 0) {
      // The write ends (all taken) and another begins a while later.
      progress.end(at(now));
      model.end(now);
      now += in.next16();
      progress.begin(at(now));
      model.begin(now);
      continue;
    }
    if (op % 8 == 1) {
      const std::uint64_t writers = in.next() % 5 + 1;
      progress.share(writers);
      model.share(writers);
      continue;
    }
    if (op % 8 == 2) {
      // The client shows its receive window.
      const std::uint64_t window = static_cast<std::uint64_t>(in.next16()) * 4;
      progress.window(window);
      model.window(window);
      continue;
    }
    if (!progress.waiting()) {
      progress.begin(at(now));
      model.begin(now);
    }
    const std::int64_t length = in.next16() + 1;
    const double rate = static_cast<double>(in.next()) * pace.min_rate / 64.0 + (op & 16 ? 1.0 : 0.0);
    const std::int64_t start = now;
    std::uint64_t read = 0;  // what the reader took since the step began
    const auto upto = [&](std::int64_t t) {
      return static_cast<std::uint64_t>(rate * static_cast<double>(t - start) / 1000.0);
    };
    const std::int64_t wake = now + length;
    while (true) {
      const std::optional<Clock::time_point> due = progress.due();
      const std::optional<Clock::time_point> look = progress.next_look();
      fuzz::require(due.has_value() && look.has_value(), "a waiting write has no bound");
      fuzz::require(*look <= *due, "a writer is told to look after its bound is due");
      // The writer looks when it is told to; the harness asks it too
      // (without a look) when the model says a cut may be owed.
      const std::int64_t when = std::min(wake, std::max(now, ms_of(*look)));
      if (const auto owed = model.next_owed(now); owed && *owed < when) {
        now = *owed;
        if (judge(progress.cut(at(now)), model, now)) return;
        continue;
      }
      const std::uint64_t more = upto(when) - read;
      read += more;
      now = when;
      progress.sent(more, at(now));
      model.seen(more, now);
      sent += more;
      if (judge(progress.cut(at(now)), model, now)) return;
      if (now >= wake) break;
    }
  }
  fuzz::require(progress.delivered() == sent, "the delivered count differs from the bytes taken");
}

// The stream's driver: a producer queues chunks (or a whole answer) and
// ends; each step the reader's window opens by a steady rate's worth and
// the bytes go into frames at its end, unless the bound falls due first.
void stream_answer(Bytes& in) {
  const WritePace pace = pace_of(in);
  StreamOut out(pace);
  Model model(pace, Sightings::taken);
  std::int64_t now = 0;
  std::string queued;  // every byte the producer gave, in order
  std::string taken;
  bool ended = false;
  bool end_queued = false;
  const bool whole = in.next() % 2 == 0;
  auto track = [&](bool began) {
    if (began) model.begin(now);
    fuzz::require(out.due().has_value() == (out.queued() > 0 || (end_queued && !ended)),
                  "the bound runs exactly while bytes wait");
    fuzz::require(model.waiting() == out.due().has_value(), "the model and the stream disagree on waiting");
  };
  std::uint64_t filler = 0;
  auto produce = [&](std::size_t n) {
    std::string chunk;
    for (std::size_t i = 0; i < n; ++i) chunk.push_back(static_cast<char>('a' + (filler++ % 26)));
    queued += chunk;
    return chunk;
  };
  if (whole) {
    end_queued = true;
    track(out.hold(produce(in.next16() * 4), true, at(now)));
  } else {
    track(out.hold(produce(in.next() * 16), false, at(now)));
  }
  while (!in.done() && !ended) {
    const unsigned op = in.next();
    if (op % 8 == 0 && !whole && !end_queued) {
      now += in.next16();
      if (op & 8) {
        end_queued = true;
        track(out.end(at(now)));
      } else {
        const std::size_t n = in.next16() % 20000;
        track(out.append(produce(n), at(now)));
      }
      fuzz::require(out.full() == (out.queued() >= StreamOut::kHighWater), "full misjudged");
      continue;
    }
    if (op % 8 == 1) {
      const std::uint64_t writers = in.next() % 5 + 1;
      out.share(writers);
      model.share(writers);
      continue;
    }
    const std::int64_t length = in.next16() + 1;
    if (!out.due()) {
      now += length;  // nothing waits: the clock runs, the windows do not
      continue;
    }
    const double rate = static_cast<double>(in.next()) * pace.min_rate / 64.0 + (op & 16 ? 1.0 : 0.0);
    const std::size_t frame = in.next() % 2 == 0 ? 16384 : in.next16() % 16384 + 1;
    const std::int64_t opens = now + length;
    std::int64_t wakes = ms_of(*out.due());
    if (const auto owed = model.next_owed(now)) wakes = std::min(wakes, *owed);
    if (wakes < opens) {
      // The watch wakes at the bound (or the harness when the model says a
      // cut may be owed): nothing was taken since the last frame, whatever
      // the reader will open.
      now = std::max(now, wakes);
      if (judge(out.cut(at(now)), model, now)) return;
      continue;
    }
    now = opens;
    const std::size_t room =
        std::min<std::size_t>(frame, static_cast<std::size_t>(rate * static_cast<double>(length) / 1000.0));
    if (room == 0 && out.queued() > 0) {
      if (judge(out.cut(at(now)), model, now)) return;
      continue;
    }
    std::string into(std::max<std::size_t>(room, 1), '\0');
    const StreamOut::Taken t = out.take(reinterpret_cast<std::uint8_t*>(into.data()), room, at(now));
    fuzz::require(t.bytes <= room, "a frame took more than the window allowed");
    taken.append(into.data(), t.bytes);
    model.seen(t.bytes, now);
    if (t.ended) {
      fuzz::require(!ended && end_queued && taken.size() == queued.size(), "the end went before the last byte");
      ended = true;
    }
    if (out.queued() == 0 && !(end_queued && !ended)) model.end(now);
    fuzz::require(taken == std::string_view(queued).substr(0, taken.size()), "a byte was lost, doubled or moved");
    fuzz::require(out.delivered() == taken.size(), "the delivered count differs from the bytes taken");
    track(false);
    if (!ended && judge(out.cut(at(now)), model, now)) return;
  }
}

// A stream waiting its turn, judged beside its connection: a link that a
// reader of random pace moves, stops or lets settle, and a stream whose
// window the client keeps open or shuts. Whatever the clock, a stream past
// its own bound is excused only while its window is open and its link
// waits and is not cut, and an excused stream's bound starts afresh; one
// judged beside a cut link, or with its window shut, is cut as its own
// bound says.
void waiting_stream(Bytes& in) {
  const WritePace pace = pace_of(in);
  StreamOut out(pace);
  WriteProgress link(pace);
  std::int64_t now = 0;
  out.hold(std::string(in.next16() + 1, 's'), true, at(now));
  link.begin(at(now));
  while (!in.done()) {
    const unsigned op = in.next();
    now += in.next16() % 4000;
    if (op % 4 == 0) {
      link.sent(in.next16(), at(now));
    } else if (op % 4 == 1) {
      link.end(at(now));
    } else if (op % 4 == 2) {
      link.begin(at(now));
    } else {
      link.sent(0, at(now));
    }
    const bool waits_turn = (op & 8) != 0;
    const WriteCut own = out.cut(at(now));
    const bool link_moves = link.waiting() && link.cut(at(now)) == WriteCut::none;
    const WriteCut why = out.judge(waits_turn, link, at(now));
    if (own == WriteCut::none || !waits_turn || !link_moves) {
      fuzz::require(why == own, "a stream's judgement differs from its own bound where nothing excuses it");
      if (why != WriteCut::none) return;
      continue;
    }
    fuzz::require(why == WriteCut::none, "a stream waiting its turn on a moving link was cut");
    fuzz::require(out.due().has_value() && *out.due() > at(now), "an excused stream's bound did not start afresh");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in{fuzz::bytes(data, size)};
  switch (in.next() % 3) {
    case 0:
      socket_write(in);
      break;
    case 1:
      stream_answer(in);
      break;
    default:
      waiting_stream(in);
      break;
  }
  return 0;
}

#pragma once
// The scan of one pattern over one subject, shared by the detector's scans
// and the warming of a newly built pattern's engines: leftmost-first
// matches found a bounded window at a time, each search charged to the
// pattern's allowance of thread CPU time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "guardrails/detector/card_number.h"
#include "guardrails/detector/detector.h"
#include "guardrails/detector/memory_bound.h"

namespace guardrails::detector {

// CPU time of the calling thread: the scan's work, whatever else the
// machine runs. A system call, some hundreds of nanoseconds.
std::chrono::nanoseconds thread_cpu_time();

// How many times the calling thread has read its processor clock through
// `thread_cpu_time`: what a scan pays for its looks, counted where load
// does not move it.
std::uint64_t thread_cpu_reads();

namespace detail {
inline thread_local std::uint64_t searched_bytes = 0;
}  // namespace detail

// How many bytes the calling thread's searches have read, as each was
// charged to its scan's allowance: what a scan reads again and again shows
// there, counted where load does not move it.
inline std::uint64_t thread_searched_bytes() { return detail::searched_bytes; }

// One pattern's allowance on one subject, as thread CPU time. It is looked
// at after the first search, then again after the searches have read as
// many bytes (those each one read, not the window it might have read) as
// would cost a fiftieth of the floor at the cost per byte measured so far
// in this scan,
// an interval that at most doubles from one look to the next, or once the
// clock has moved on by `kLookInterval` since the last look, whichever
// comes first: a scan whose subject turns slow is looked at again within a
// few windows, so it stops within one search and that interval of its
// allowance whatever warming measured. A deadline is looked at after every
// search, on the monotonic clock.
class WorkBudget {
 public:
  // `ns_per_byte` is what warming the pattern measured: a scan that costs
  // several times that per byte it reads is past its estimate. Past
  // `deadline` the scan's caller no longer waits for it, and it ends as past
  // its allowance. `past_estimate` is called when the scan is found past
  // its estimate (and again at each later look), or past a few times what one pass over its subject
  // costs at warming's rate (searches that cost little per byte but read
  // the same bytes again and again); an honest scan that a noisy machine
  // puts past that only moves to another thread.
  WorkBudget(std::size_t subject_bytes, double ns_per_byte, ScanClock::time_point deadline,
             const std::function<void()>& past_estimate)
      : WorkBudget(kScanTimeFloor + kScanTimePerByte * static_cast<std::int64_t>(subject_bytes)) {
    estimate_ns_per_byte_ = ns_per_byte;
    deadline_ = deadline;
    if (deadline != ScanClock::time_point::max()) began_ = ScanClock::now();
    one_pass_ = kEstimateSlack + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                     kEstimateMargin * ns_per_byte * static_cast<double>(subject_bytes)));
    tell_past_estimate_ = &past_estimate;
  }
  explicit WorkBudget(std::chrono::nanoseconds allowed)
      : start_(thread_cpu_time()), allowed_(allowed), cpu_at_read_(start_) {}

  // Charges a search that read `bytes` (up to where its match was decided,
  // or its whole window when it found none); false once the allowance is
  // spent, or the deadline passed (looked at after every search, on the
  // monotonic clock, which costs no system call: a thread that a loaded
  // machine runs a fraction of the time may pass it between two looks at
  // its processor time).
  bool spend(std::size_t bytes) {
    detail::searched_bytes += bytes;
    read_ += bytes;
    unlooked_ += bytes;
    const ScanClock::time_point now = ScanClock::now();
    if (began_ && now >= deadline_) return false;
    // The thread's processor clock is a system call (a microsecond, as
    // much as a short search): it is read after the first search, after
    // as many bytes as the scan's rate says cost a share of the floor, and
    // otherwise once the clock has moved on by `kLookInterval` since the
    // last look. Time on the clock bounds the thread's processor time from
    // above, so a scan passes its allowance by no more than that interval
    // and one search; and a thread that a busy machine runs a fraction of
    // the time sees the clock move faster than its work, and is looked at
    // (its next search sized for its share of a processor) sooner.
    if (unlooked_ < bytes_per_look_ && now - last_look_ < kLookInterval) return true;
    return look(now);
  }

  // The work the scan did since the thread's processor clock read `before`
  // was for others' sake (building engines of its own, so that it leaves
  // the shared ones): not charged to its allowance.
  void excuse_since(std::chrono::nanoseconds before) { excused_ += read_clock() - before; }

  // Whether work of about `cost` still fits in the allowance.
  bool affords(std::chrono::nanoseconds cost) const { return left() >= cost; }

  // Whether a search of `bytes`, at the cost per byte and the share of a
  // processor this scan has had, would take longer on the clock than a few
  // searches may. Only a scan with an estimate asks: warming searches the
  // shared engines whatever it costs, to warm them.
  bool outlasts_a_shared_search(std::size_t bytes) const {
    if (!estimate_ns_per_byte_) return false;
    return static_cast<double>(cost_of(bytes).count()) * clock_per_cpu_ >
           static_cast<double>(kSharedSearchClock.count());
  }

  // Whether, at the last look, the scan had cost more than a few times its
  // pattern's warming measured for the bytes read.
  bool past_estimate() const { return past_estimate_; }

  // The bytes of all searches charged so far.
  std::size_t read() const { return read_; }

  // What reading `bytes` costs at the rate this scan has measured (at its
  // warming's before the first look).
  std::chrono::nanoseconds cost_of(std::size_t bytes) const {
    const double rate = rate_.value_or(estimate_ns_per_byte_.value_or(0));
    return std::chrono::nanoseconds(static_cast<std::int64_t>(rate * static_cast<double>(bytes)));
  }

  // The processor time the scan has taken (a read of the thread's clock).
  std::chrono::nanoseconds spent() const { return read_clock() - start_ - excused_; }

  // Where a search begins, to learn what it cost (`cost_since`) without a
  // read of the thread's processor clock.
  struct Mark {
    ScanClock::time_point clock;
    std::chrono::nanoseconds spent_at_least;
  };
  Mark mark() const { return {ScanClock::now(), spent_at_look()}; }
  // What the work since `at` cost, from above, with no read of the
  // thread's processor clock: the time on the clock since then, or, when
  // the scan looked at its processor time since (as it does after a search
  // longer on the clock than `kLookInterval`, so that a thread the machine
  // set aside meanwhile is not charged for it), the least of that and the
  // processor time from the look before `at` to that look.
  std::chrono::nanoseconds cost_since(const Mark& at) const {
    const auto by_clock = std::chrono::duration_cast<std::chrono::nanoseconds>(ScanClock::now() - at.clock);
    if (last_look_ < at.clock) return std::max(std::chrono::nanoseconds(0), by_clock);
    const std::chrono::nanoseconds by_processor = spent_at_look() - at.spent_at_least;
    return std::max(std::chrono::nanoseconds(0), std::min(by_processor, by_clock));
  }

  // Whether reading `bytes` more, at `ns_per_byte`, costs no more than a
  // quarter of what is left of the allowance: a search that may take all of
  // it would end past it.
  bool affords_reading(std::size_t bytes, double ns_per_byte) const {
    return 4 * ns_per_byte * static_cast<double>(bytes) <= static_cast<double>(left().count());
  }

  // What is left of the allowance (negative once it is passed), as the
  // last look found it: the scan looks often enough that this is at most
  // one interval between looks stale, and reading the thread's clock for
  // each answer would cost as much as a short search. Only the scan's own
  // work counts: a scan is never failed for the share of a processor a
  // busy machine gives its thread, only ended once its deadline has passed.
  std::chrono::nanoseconds left() const { return allowed_ - spent_at_look(); }

  // What is left of the allowance or, when less, the processor time the
  // rest of the time to the deadline gives the scan's thread at the share
  // of a processor it has had: what a search may be sized to, so that it
  // does not run far past the deadline.
  std::chrono::nanoseconds left_to_search() const {
    const std::chrono::nanoseconds allowance = left();
    if (!began_) return allowance;
    const auto until = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline_ - ScanClock::now());
    return std::min(allowance, std::chrono::nanoseconds(static_cast<std::int64_t>(
                                   static_cast<double>(until.count()) / clock_per_cpu_)));
  }

  // The bytes one search may read: what costs a fiftieth of the floor at the
  // cost per byte this scan has measured, within `least` and `most`; `least`
  // before the first look, since no warming foresees every subject. A search
  // is not looked at while it runs, so a scan that turns slow searches short
  // windows and stops soon past its allowance, however slow the engine is
  // on its text. A scan with a deadline whose thread gets a fraction of a
  // processor searches shorter windows still, by that fraction, so that one
  // search takes no longer on the clock than a fiftieth of the floor.
  std::size_t window(std::size_t least, std::size_t most) const {
    if (!rate_) return std::min(least, most);
    const double rate = *rate_ * clock_per_cpu_;
    const double affordable = static_cast<double>(kSearchCost.count()) / rate;
    return static_cast<std::size_t>(
        std::clamp(affordable, static_cast<double>(least), static_cast<double>(std::max(least, most))));
  }

 private:
  // The thread's processor clock, read; `mark` and `left` go by its last
  // reading.
  std::chrono::nanoseconds read_clock() const {
    cpu_at_read_ = thread_cpu_time();
    return cpu_at_read_;
  }
  // The scan's work as of that reading.
  std::chrono::nanoseconds spent_at_look() const { return cpu_at_read_ - start_ - excused_; }

  bool look(ScanClock::time_point now) {
    unlooked_ = 0;
    last_look_ = now;
    const std::chrono::nanoseconds worked = read_clock() - start_;  // excused work included
    const std::chrono::nanoseconds spent = worked - excused_;
    const double read = static_cast<double>(std::max<std::size_t>(read_, 1));
    const double rate = std::max(static_cast<double>(spent.count()) / read, 1e-3);
    rate_ = rate;
    if (began_ && worked.count() > 0) {
      // The share of a processor since the scan began, or since the last
      // look when that was less: a machine that turns busy mid-scan gives
      // the thread less at once, and the next search is sized for that.
      const auto clock = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *began_);
      double ratio = static_cast<double>(clock.count()) / static_cast<double>(worked.count());
      const auto recent_clock = std::chrono::duration_cast<std::chrono::nanoseconds>(now - looked_at_);
      const std::chrono::nanoseconds recent_work = worked - worked_at_look_;
      if (looked_ && recent_work.count() > 0) {
        ratio = std::max(ratio, static_cast<double>(recent_clock.count()) / static_cast<double>(recent_work.count()));
      }
      clock_per_cpu_ = std::max(1.0, ratio);
      looked_ = true;
      looked_at_ = now;
      worked_at_look_ = worked;
    }
    const double affordable = static_cast<double>(kSearchCost.count()) / rate;
    bytes_per_look_ = static_cast<std::size_t>(std::clamp(
        affordable, static_cast<double>(kLeastBytesPerLook),
        static_cast<double>(std::min(2 * std::max(bytes_per_look_, kLeastBytesPerLook), kBytesPerLook))));
    // Past the estimate, and past the least rate that counts as past it: a
    // noisy machine can put an honest scan past a low estimate, and moving
    // it to copies whose states start cold would only slow it further.
    const double least_per_byte = static_cast<double>(kEstimateLeastPerByte.count());
    if (estimate_ns_per_byte_ && static_cast<double>((spent - kEstimateSlack).count()) >
                                     std::max(kEstimateMargin * *estimate_ns_per_byte_, least_per_byte) * read) {
      past_estimate_ = true;
    }
    // Told at this look and every later one: a pool that had no thread
    // free for a scan leaving its share when first told may have one now.
    if (tell_past_estimate_ != nullptr && (past_estimate_ || spent > one_pass_)) (*tell_past_estimate_)();
    return spent <= allowed_ && (!began_ || now < deadline_);
  }

  // What one search may cost: a fiftieth of the floor, so that a search on
  // a thread that gets a thirtieth of a processor takes a few tens of
  // milliseconds on the clock.
  static constexpr std::chrono::nanoseconds kSearchCost = kScanTimeFloor / 50;
  // What one search of the shared engines may take on the clock.
  static constexpr std::chrono::nanoseconds kSharedSearchClock = 4 * kSearchCost;
  // The most time on the clock between two reads of the thread's processor
  // clock while a scan runs: the most a scan passes its allowance by,
  // beside one search.
  static constexpr std::chrono::nanoseconds kLookInterval = std::chrono::microseconds(250);
  static constexpr std::size_t kBytesPerLook = 256 * 1024;
  static constexpr std::size_t kLeastBytesPerLook = 4 * 1024;
  // First scans of a new kind of text build states warming never met: a
  // millisecond of them. A scan that builds a state per byte of its text
  // costs as much in its first kilobyte or so and leaves the shared engines
  // after it, so that the states it built there are some hundreds:
  // a dozen such scans at once, each allowed two milliseconds, filled a
  // rule's cache, and the honest scans beside them met cold engines.
  static constexpr std::chrono::nanoseconds kEstimateSlack = kScanTimeFloor / 100;
  static constexpr double kEstimateMargin = 4;
  // Faster than this a byte, no scan is past its estimate: a noisy machine
  // can put an honest scan past a low one (a third of the allowance's share).
  static constexpr std::chrono::nanoseconds kEstimateLeastPerByte = kScanTimePerByte / 3;
  std::size_t bytes_per_look_ = 0;  // the first search is looked at
  std::chrono::nanoseconds start_;
  std::chrono::nanoseconds excused_{};
  std::chrono::nanoseconds allowed_;
  std::optional<double> estimate_ns_per_byte_;
  std::optional<double> rate_;  // per byte charged, at the last look
  ScanClock::time_point deadline_ = ScanClock::time_point::max();
  std::optional<ScanClock::time_point> began_;  // when there is a deadline
  double clock_per_cpu_ = 1;  // time on the clock per processor time, at the last look
  bool looked_ = false;
  ScanClock::time_point looked_at_{};
  std::chrono::nanoseconds worked_at_look_{};
  std::chrono::nanoseconds one_pass_{};
  const std::function<void()>* tell_past_estimate_ = nullptr;
  bool past_estimate_ = false;
  ScanClock::time_point last_look_{};
  // What the last read of the thread's processor clock read.
  mutable std::chrono::nanoseconds cpu_at_read_;
  std::size_t unlooked_ = 0;
  std::size_t read_ = 0;
};

// Room for the engines of their own that scans past their estimate build,
// shared by every pattern of one detector. RE2 keeps one DFA cache per
// expression, shared by every search of it: reads of the states built take
// a reader's lock and run side by side, so concurrent honest scans of one
// detector all search the warmed engines its build left, each as warm as a
// lone scan. A scan that builds states byte after byte (crafted text, or
// one a rule's warming never foresaw) would fill that cache and empty it
// for the others, and its reset waits for every reader: past its estimate
// it goes on with copies of its own, cold, let go when it ends, their build
// not charged to its allowance. What those copies may hold is bounded, per
// copy by each engine's memory budget and in all by this room: a scan that
// finds no room goes on with lean copies (a small budget each), within its
// own allowance (an honest scan whose states another's emptied is past its
// estimate too, and is not failed for it). The same copies are charged to
// the detector's memory bound too (the gateway's, when it serves the
// detector), and a scan likewise goes lean when it has no room.
class EngineRoom final : public MemoryBound {
 public:
  explicit EngineRoom(std::int64_t bytes) : free_(bytes), capacity_(bytes) {}

  bool take(std::int64_t bytes) override;
  void give_back(std::int64_t bytes) override;

  std::int64_t capacity() const { return capacity_; }
  std::int64_t in_use() const;

 private:
  mutable std::mutex mutex_;
  std::int64_t free_;
  std::int64_t capacity_;
};

// `pattern` with each of its engines built again: the same expressions,
// none of their states.
CompiledPattern fresh_engines(const CompiledPattern& pattern);

// What each engine of a scan's lean copies may hold: the copies a scan past
// its estimate builds when its detector's room or memory bound has none.
inline constexpr std::int64_t kLeanEngineBytes = 1 << 20;

// `pattern` with each engine built again under at most that budget.
CompiledPattern lean_engines(const CompiledPattern& pattern);

// The most memory `pattern`'s engines may hold: the sum of their budgets.
std::int64_t engine_memory(const CompiledPattern& pattern);

// Bytes a search window holds beyond twice the pattern's longest match, and
// the step by which a window of a pattern with no longest match grows (a
// scan's; warming steps by less, so that its short subjects are searched a
// window at a time as answers are).
inline constexpr std::size_t kWindowStep = 16 * 1024;

// What warming learns of a rule's searches for groups.
struct GroupSearches {
  double most_ns_per_byte = 0;
  bool measured = false;
  // The thread CPU time past which warming runs no more of them.
  std::chrono::nanoseconds deadline{};
};

// All leftmost-first, non-overlapping matches of the pattern, each counted;
// an empty match right where the previous match ended is not reported, and
// the search then moves on by one character. Each search asks only for the
// match bounds and reads at most one window.
std::optional<ScanLimit> scan_pattern(const CompiledPattern& pattern, std::string_view subject, MatchCounter& counter,
                                      std::vector<Span>& out, WorkBudget& budget, GroupSearches* learned = nullptr,
                                      std::size_t step = kWindowStep);

}  // namespace guardrails::detector

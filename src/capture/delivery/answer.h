#pragma once
// The one answer a parked record owes to whoever handed it over, and the
// clock that gives it at the end of the record's window.
//
// The worker answers when the destination took the record or can never take
// it. A destination call that never returns (a Python sink asleep) cannot be
// interrupted, so the delivery's clock ends each wait at its window on a
// thread of its own: nobody waits for a capture longer than its window, the
// records behind a stuck call meet their own windows, and the collector's
// hold on each is released. Whichever comes first counts; the other finds
// the answer given.
//
// A record's account is apart from its waiter: one whose window ends while
// the destination call holding it is out has its waiter let go (cut), but
// only the call's end tells whether it was stored, so it is "in doubt" until
// then: stored late (its own line), or lost.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/delivery/channel.h"

namespace capture::delivery {

using Clock = std::chrono::steady_clock;

// Something the caller wants kept alive while its record is queued (the
// collector's entry handle, a checkpoint lease); dropping it is its release.
using Handle = std::shared_ptr<void>;

// Where a record was when it was lost, as its line names it.
enum class Stage : std::uint8_t { queue, prepare, deliver };

// Writes the content-free line of a lost capture record.
void report_dropped(std::string_view stage, std::string_view reason, unsigned tries);
// Writes the content-free line of a record the destination took after its
// window ended, `overdue` past it.
void report_late(unsigned tries, std::chrono::milliseconds overdue);
// Writes the content-free line of a record whose window ended while a
// destination call held it: its waiter is let go, its fate not yet known.
void report_in_doubt(unsigned tries);

// How many waiters are still owed their answer, how many records are in
// doubt (cut inside a destination call) and how many were lost; shared by a
// delivery and every answer it gave out.
struct AnswerCounts {
  std::atomic<std::uint64_t> owed{0};
  std::atomic<std::uint64_t> in_doubt{0};
  std::atomic<std::uint64_t> dropped{0};
  // Of those lost, the ones never offered to the destination (waiting
  // behind a call at their window's end, or at the process's end): no
  // failed try counts them, so the failure figure adds these.
  std::atomic<std::uint64_t> lost_untried{0};
};

class Windows;

// Drops, each with its line, every record whose account is still open in
// any delivery of the process (a cut one too): at the interpreter's end,
// which nothing delivers past, so that none vanishes without a line.
// Returns how many it dropped.
std::size_t drop_every_open_answer(std::string_view reason);

class Answer : public std::enable_shared_from_this<Answer> {
 public:
  // `answered`: the one-shot was answered at admission; the answer still
  // releases the lease and counts.
  Answer(OneShot::Sender oneshot, Handle lease, bool answered, std::shared_ptr<AnswerCounts> counts);
  // An answer let go without being given closes the one-shot unanswered.
  ~Answer();
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  // The destination took the record; false when its account was closed
  // before. Taken after a cut, it counts as delivered with a late line.
  bool accept();
  // The record is lost: a waiter reads no answer, its line names the stage
  // and `reason`, and it counts as dropped. False (and no line) when its
  // account was closed before.
  bool drop(std::string_view reason);
  // The window ended: dropped, or, while a destination call holds the
  // record, only cut.
  void expire();
  // The worker hands the record to the destination; false (not to be
  // handed) when its account was closed before.
  bool enter_call();
  // The call ended without taking it; the record stays with the worker.
  void leave_call();
  // The account is still open (a cut one too).
  bool open() const;
  // Still open past the due time it was watched with; never for one that
  // was not watched.
  bool overdue(Clock::time_point now) const;

  // The worker's progress, for the line.
  void advance(Stage stage) { stage_.store(stage, std::memory_order_relaxed); }
  void count_try() { tries_.fetch_add(1, std::memory_order_relaxed); }

 private:
  friend class Windows;
  // Closes the account once, taking out the waiter's parts unless a cut
  // took them; false when it was closed before. `cut`: whether it was.
  bool close(OneShot::Sender& oneshot, Handle& lease, bool& cut);
  void forget();
  // Counts a closed account as lost, with its line.
  void report_lost(std::string_view reason);

  mutable std::mutex mutex_;
  bool done_ = false;
  bool in_call_ = false;  // under `mutex_`
  bool cut_ = false;      // under `mutex_`
  // Kept past the clock's end, so the worker can still hold a record to it.
  std::optional<Clock::time_point> due_;  // under `mutex_`
  OneShot::Sender oneshot_;
  Handle lease_;
  const bool answered_;
  const std::shared_ptr<AnswerCounts> counts_;
  std::atomic<Stage> stage_{Stage::queue};
  std::atomic<unsigned> tries_{0};
  // Set by `Windows::watch`, guarded by the windows' mutex.
  std::shared_ptr<Windows> windows_;
  std::optional<std::multimap<Clock::time_point, Answer*>::iterator> slot_;
};

// The clock: drops each watched answer still open at its due time, on its
// thread "tes-capture-ttl", then runs `after` (the delivery's purge of what
// it dropped). Idle, it waits without a timeout.
class Windows : public std::enable_shared_from_this<Windows> {
 public:
  // Throws std::system_error when the thread cannot start.
  static std::shared_ptr<Windows> start(std::function<void()> after);
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  void watch(const std::shared_ptr<Answer>& answer, Clock::time_point due);
  // Takes a given answer off the clock.
  void forget(Answer& answer);
  // Ends the thread: joined, or detached when called on it.
  void stop();

 private:
  explicit Windows(std::function<void()> after) : after_(std::move(after)) {}
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  // An answer stays here until it is given or due; one being let go takes
  // itself off under the mutex, so an entry here is alive until then.
  std::multimap<Clock::time_point, Answer*> due_;
  bool stopping_ = false;
  const std::function<void()> after_;
  std::thread thread_;
};

}  // namespace capture::delivery

#pragma once
// Capture delivery: a bounded hand-over from the threads that finish capture
// records to one worker thread ("tes-capture") that prepares them for the
// destination, delivers them, retries what was not accepted and runs the
// destination's upkeep. Neither way in blocks: `submit` and `checkpoint` park
// the record in a first-in-first-out list that the worker admits from as the
// queue's limits allow, and answer through a one-shot, so a caller on an
// event loop awaits the answer instead of holding a thread for it. Every
// answer comes at the latest when the record's window ends, even while the
// worker is stuck in a destination call (answer.h).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "capture/delivery/answer.h"
#include "capture/delivery/channel.h"
#include "capture/delivery/limits.h"
#include "capture/delivery/record.h"
#include "capture/delivery/sink.h"
#include "common/expected.h"

namespace capture::delivery {

// How long a record that failed for a passing reason (busy, raising, not
// preparable now) is kept and retried.
enum class Keep : std::uint8_t {
  // The delivery's retry window, from the hand-over.
  window,
  // Until the destination took it, where the destination gathers batches:
  // a prompt checkpoint that later update records refer to. Elsewhere it
  // would hold every record behind it, so the window applies.
  until_durable,
};

// Back-pressure accounts and counters, shared by the delivery, its worker
// and every queued record.
struct Counters {
  std::mutex mutex;
  std::condition_variable released;
  std::uint64_t pending_bytes = 0;    // under `mutex`
  std::uint64_t pending_records = 0;  // under `mutex`
  std::atomic<std::uint64_t> reserved_bytes{0};
  std::atomic<std::uint64_t> overload{0};
  std::atomic<std::uint64_t> success{0};
  std::atomic<std::uint64_t> failure{0};
  std::atomic<std::uint64_t> maintenance_failures{0};
};

// One queued record. Its charge is held from queueing until it is released,
// whichever way its life ends; its answer may be given before that.
struct Pending {
  Pending(std::shared_ptr<Counters> counters, std::uint64_t charge)
      : counters(std::move(counters)), charge(charge) {}
  ~Pending();
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  std::shared_ptr<Counters> counters;
  std::uint64_t charge;
  std::unique_ptr<WireResponse> wire;
  std::unique_ptr<CaptureRecord> record;
  std::shared_ptr<Answer> answer;
};

// One record waiting to be admitted into the queue.
struct Checkpoint {
  std::shared_ptr<Answer> answer;
  std::unique_ptr<WireResponse> wire;
  std::unique_ptr<CaptureRecord> record;
  std::uint64_t charge = 0;
};

// State shared by the delivery and its worker.
struct Core {
  Limits limits;
  // A record failing for a passing reason is retried at least this long.
  std::chrono::seconds retry_window{0};
  std::uint64_t queue_budget = 0;
  std::uint64_t reserve = 0;
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  // Where the destination gathers batches, a record kept until durable has
  // no window.
  bool batched = false;
  std::shared_ptr<AnswerCounts> answers = std::make_shared<AnswerCounts>();
  std::shared_ptr<Windows> windows;
  std::mutex checkpoints_mutex;
  std::deque<Checkpoint> checkpoints;
  // The worker is inside a destination call.
  std::atomic<bool> in_call{false};
  std::atomic<bool> worker_finished{false};
};

// The channel only wakes the worker: records wait in the checkpoint list.
struct Message {};

struct Counts {
  std::uint64_t pending = 0;
  std::uint64_t bytes = 0;
  std::uint64_t success = 0;
  // Tries that failed, and records lost before any try.
  std::uint64_t failure = 0;
  std::uint64_t overload = 0;
  // Records lost after they were parked: refused, never preparable, or past
  // their window.
  std::uint64_t dropped = 0;
  // Records whose window ended inside a destination call still out.
  std::uint64_t in_doubt = 0;
};

// The queue charge of a record: its heap bytes and what its wire response
// holds.
std::uint64_t charge_of(const CaptureRecord& record, const WireResponse* wire);

// Moves the oldest waiting checkpoint into the queue when the limits allow;
// checkpoints already answered (past their window) are let go on the way.
std::unique_ptr<Pending> admit_checkpoint(Core& core);

class Delivery {
 public:
  // Checks the limits and the destination fit, then starts the worker for
  // `sink`; one of the fixed messages on failure. A record the destination
  // cannot take for now is retried for at least `retry_window` from its
  // hand-over before it is dropped.
  static common::Expected<std::unique_ptr<Delivery>, std::string> start(
      const Limits& limits, std::uint64_t reserve, std::unique_ptr<Sink> sink,
      std::chrono::seconds retry_window);

  // Closes without waiting; a worker still running drains and ends alone,
  // its records no longer held to their windows.
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Parks the record for the worker and answers through the returned
  // one-shot: at once when `answer_on_admission`, else once the destination
  // accepted it. None when refused (too large, or closed).
  std::optional<OneShot::Receiver> checkpoint(std::unique_ptr<CaptureRecord> record,
                                              std::unique_ptr<WireResponse> wire, Handle lease,
                                              bool answer_on_admission, Keep keep);

  // Parks the record for the worker without waiting for room; the returned
  // one-shot reads true once the destination accepted it, false when it was
  // refused or dropped. Every parked record is answered: it is accepted,
  // refused, or dropped at the end of its retry window. None (counted as an
  // overload) when refused at once (too large, or closed).
  std::optional<OneShot::Receiver> submit(std::unique_ptr<CaptureRecord> record,
                                          std::unique_ptr<WireResponse> wire, Handle entry);

  // Counts a record its caller refused before the hand-over as an overload.
  void count_refused() { core_->counters->overload.fetch_add(1, std::memory_order_relaxed); }

  // Refuses every record from now on; the worker delivers what is queued
  // and waiting, then ends.
  void close();
  // Joins the worker once it has ended; true when it has.
  bool join_if_finished();
  // The worker is inside a destination call, and every record handed over
  // has had its answer: nothing left to wait for, since the call cannot be
  // interrupted.
  bool stuck_owing_nothing() const;
  // The calling thread is this delivery's worker (a destination calling
  // back).
  bool on_worker_thread() const;

  Counts counts() const;
  std::uint64_t maintenance_failures() const;
  const Limits& limits() const { return core_->limits; }
  std::uint64_t queue_budget() const { return core_->queue_budget; }

 private:
  Delivery() = default;
  std::optional<OneShot::Receiver> park(std::unique_ptr<CaptureRecord> record, std::unique_ptr<WireResponse> wire,
                                        Handle lease, bool answer_on_admission, Keep keep, bool count_closed);

  std::shared_ptr<Core> core_;
  mutable std::mutex sender_mutex_;
  Channel<Message>::Sender sender_;
  std::mutex worker_mutex_;
  std::thread worker_;
};

}  // namespace capture::delivery

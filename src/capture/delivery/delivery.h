#pragma once
// Capture delivery: a bounded hand-over from the threads that finish capture
// records to one worker thread ("tes-capture") that prepares them for the
// destination, delivers them, retries what was not accepted and runs the
// destination's upkeep. Two ways in: `submit_wait` blocks for room and then
// for acceptance; `checkpoint` never blocks and answers through a one-shot.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "capture/delivery/channel.h"
#include "capture/delivery/limits.h"
#include "capture/delivery/record.h"
#include "capture/delivery/sink.h"
#include "common/expected.h"

namespace capture::delivery {

// Something the caller wants kept alive while its record is queued (the
// collector's entry handle, a checkpoint lease); dropping it is its release.
using Handle = std::shared_ptr<void>;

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
// whichever way its life ends.
struct Pending {
  struct CheckpointReply {
    Handle lease;
    bool answered = false;
    OneShot::Sender oneshot;
  };

  Pending(std::shared_ptr<Counters> counters, std::uint64_t charge)
      : counters(std::move(counters)), charge(charge) {}
  ~Pending();
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  std::shared_ptr<Counters> counters;
  std::uint64_t charge;
  std::optional<OneShot::Sender> acknowledgement;
  Handle entry;
  std::unique_ptr<WireResponse> wire;
  std::unique_ptr<CaptureRecord> record;
  std::optional<CheckpointReply> reply;
};

// One checkpoint waiting to be admitted into the queue.
struct Checkpoint {
  bool answered = false;
  OneShot::Sender oneshot;
  std::unique_ptr<WireResponse> wire;
  std::unique_ptr<CaptureRecord> record;
  std::uint64_t charge = 0;
  Handle lease;
};

// State shared by the delivery and its worker.
struct Core {
  Limits limits;
  std::uint64_t queue_budget = 0;
  std::uint64_t reserve = 0;
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  std::mutex checkpoints_mutex;
  std::deque<Checkpoint> checkpoints;
  std::atomic<bool> worker_finished{false};
};

// A queued message: a record, or an empty wake-up.
using Message = std::unique_ptr<Pending>;

struct Counts {
  std::uint64_t pending = 0;
  std::uint64_t bytes = 0;
  std::uint64_t success = 0;
  std::uint64_t failure = 0;
  std::uint64_t overload = 0;
};

// The queue charge of a record: its heap bytes and what its wire response
// holds.
std::uint64_t charge_of(const CaptureRecord& record, const WireResponse* wire);

// Moves the oldest waiting checkpoint into the queue when the limits allow.
std::unique_ptr<Pending> admit_checkpoint(Core& core);

class Delivery {
 public:
  // Checks the limits and the destination fit, then starts the worker for
  // `sink`; one of the fixed messages on failure.
  static common::Expected<std::unique_ptr<Delivery>, std::string> start(
      const Limits& limits, std::uint64_t reserve, std::unique_ptr<Sink> sink);

  // Closes without waiting; a worker still running drains and ends alone.
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Parks the record for the worker and answers through the returned
  // one-shot: at once when `answer_on_admission`, else once the destination
  // accepted it. None when refused (too large, or closed).
  std::optional<OneShot::Receiver> checkpoint(std::unique_ptr<CaptureRecord> record,
                                              std::unique_ptr<WireResponse> wire, Handle lease,
                                              bool answer_on_admission);

  // Blocks until there is room, then until the destination accepted the
  // record (true) or it was refused or dropped (false); never past
  // `deadline`: no room by then is an overload, no answer by then reads as
  // false (the queued record may still be delivered).
  bool submit_wait(std::unique_ptr<CaptureRecord> record, std::unique_ptr<WireResponse> wire,
                   Handle entry, std::chrono::steady_clock::time_point deadline);

  // Refuses every record from now on; the worker delivers what is queued
  // and waiting, then ends.
  void close();
  // Joins the worker once it has ended; true when it has.
  bool join_if_finished();

  Counts counts() const;
  std::uint64_t maintenance_failures() const;
  const Limits& limits() const { return core_->limits; }
  std::uint64_t queue_budget() const { return core_->queue_budget; }

 private:
  Delivery() = default;

  std::shared_ptr<Core> core_;
  mutable std::mutex sender_mutex_;
  Channel<Message>::Sender sender_;
  std::mutex worker_mutex_;
  std::thread worker_;
};

}  // namespace capture::delivery

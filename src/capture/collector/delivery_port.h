#pragma once
// The collector's hand-over to capture delivery: the bounded queue and its
// worker thread live in capture delivery, which implements this interface.
// The collector never holds its pending mutex while calling it.

#include <cstdint>
#include <memory>
#include <optional>

#include "capture/collector/pending.h"
#include "capture/record/record.h"
#include "capture/response/wire.h"

namespace capture::collector {

class DeliveryPort {
 public:
  virtual ~DeliveryPort() = default;

  struct Ticket {
    // Refused at once (over the per-record budget, queue closed); the lease
    // was released.
    bool refused = false;
    // Filled by the worker when not refused: with the asynchronous mark at
    // queueing, otherwise once the destination answered or the record was
    // dropped.
    std::shared_ptr<Verdict> verdict;
  };

  // Queues without waiting for room. The lease stays with the queued record
  // and is released after the verdict. `until_durable`: a prompt checkpoint
  // that later records refer to, retried until the destination took it
  // where the destination gathers batches.
  virtual Ticket checkpoint(record::Record record, std::optional<response::WireResponse> wire,
                            CheckpointLease lease, bool asynchronous, bool until_durable) = 0;

  // Queues without waiting for room; the verdict comes once the destination
  // accepted the record, refused it, or it was dropped at the end of its
  // retry window. Never blocks, so a loop awaits the verdict.
  virtual Ticket submit(record::Record record, std::optional<response::WireResponse> wire,
                        std::shared_ptr<Admission> admission) = 0;

  // Counts a record refused at its hand-over before it was offered (larger
  // than the record limit where nothing can split it) as an overload.
  virtual void count_refused() = 0;

  // Content-free counters, read under the checkpoint list's lock so that
  // `pending` and `bytes` agree with it.
  struct Counts {
    std::uint64_t pending = 0;  // checkpoints held plus records queued
    std::uint64_t bytes = 0;    // bytes queued, held by the worker, and of held checkpoints
    std::uint64_t success = 0;
    std::uint64_t failure = 0;
    std::uint64_t overload = 0;
    std::uint64_t dropped = 0;  // lost after the hand-over, each with its line
    // Past their window inside a destination call still out: stored late
    // (with a line) or lost when it ends.
    std::uint64_t in_doubt = 0;
    std::uint64_t maintenance_failures = 0;
  };
  virtual Counts counts() const = 0;

  // Whether the calling thread is the delivery's own worker, inside a
  // destination call: a verdict it waited for there could only come from
  // itself.
  virtual bool on_delivery_thread() const = 0;

  // Closing, in the order the collector calls them once nothing is admitted:
  // drop the queue's sender so that the worker ends after what is queued...
  virtual void close_queue() = 0;
  // ...then wait in 1 ms steps until the worker ended or the deadline: true
  // when it ended cleanly in time (or had been joined before and holds no
  // record), or when it is stuck in a destination call with every record
  // answered (the call cannot be interrupted, and nothing is owed); false
  // otherwise (the handle is kept for a later call).
  virtual bool join_worker_until(Clock::time_point deadline) = 0;
};

}  // namespace capture::collector

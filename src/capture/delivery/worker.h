#pragma once
// The delivery worker loop: one thread per delivery that takes records from
// the checkpoint list and the channel, prepares and delivers them in batches,
// keeps and retries what the destination did not accept, and runs upkeep.
// What the destination refuses, or what can never be prepared, is dropped at
// once; a passing failure (a locked database, a raising sink) is retried on
// the retry delays until the record's window ends (the delivery's clock
// drops it then), so a short outage loses nothing, while a record that never
// goes through holds the ones behind it no longer than that window.

#include <chrono>
#include <memory>
#include <vector>

#include "capture/delivery/delivery.h"

namespace capture::delivery {

// Whether the calling thread is `core`'s worker: a destination calling back
// into its own collector from there must not wait for what only this thread
// can give.
bool on_worker_thread(const Core& core);

class Worker {
 public:
  Worker(std::shared_ptr<Core> core, Channel<Message>::Receiver receiver,
         std::unique_ptr<Sink> sink);

  // Runs until the delivery is closed and nothing is queued, waiting or held.
  void run();

 private:
  struct Item {
    std::unique_ptr<Pending> pending;
    std::unique_ptr<Prepared> prepared;
  };
  enum class Take { record, wake, timeout, closed };

  // An admitted checkpoint, else a record from the channel until `deadline`.
  Take take(std::chrono::steady_clock::time_point deadline, std::unique_ptr<Pending>& out);
  // Prepares unprepared items and gathers more up to the batch bounds.
  void gather();
  // Prepares one item; false when it was not prepared.
  PrepareStatus prepare(Item& item);
  // Hands prepared items to the destination and settles the accepted ones;
  // true when any was accepted.
  bool deliver();
  void maybe_maintain();
  // Lets go of the held records whose answer was given meanwhile, or whose
  // window ended while they waited.
  void let_go_answered();

  std::shared_ptr<Core> core_;
  Channel<Message>::Receiver receiver_;
  std::unique_ptr<Sink> sink_;
  BatchBounds bounds_;
  std::vector<Item> batch_;
  std::chrono::steady_clock::time_point last_maintenance_;
};

}  // namespace capture::delivery

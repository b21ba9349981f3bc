#pragma once
// The delivery worker loop: one thread per delivery that takes records from
// the checkpoint list and the channel, prepares and delivers them in batches,
// keeps and retries what the destination did not accept, and runs upkeep.
// A record gets `kMaximumTries` tries, one per retry delay from 25 ms up to
// 1 s, and is then dropped: one record that never goes through must not
// hold back every record behind it.

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "capture/delivery/delivery.h"

namespace capture::delivery {

// 25, 50, 100, 200, 400, 800 and 1000 ms between the tries.
inline constexpr unsigned kMaximumTries = 8;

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
    // Failed preparations and refusals so far.
    unsigned tries = 0;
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
  // Counts one failed try of `item`; true when it has used its last one
  // and must be dropped (with a diagnostic line).
  bool out_of_tries(Item& item, std::string_view stage);

  std::shared_ptr<Core> core_;
  Channel<Message>::Receiver receiver_;
  std::unique_ptr<Sink> sink_;
  BatchBounds bounds_;
  std::vector<Item> batch_;
  std::chrono::steady_clock::time_point last_maintenance_;
};

}  // namespace capture::delivery

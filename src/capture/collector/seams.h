#pragma once
// What the collector needs of its neighbours, as narrow interfaces:
// - ObservationSource: the winning attempt's observation, which settlement
//   owns (declared in the port, capture/plain_port.h, where settlement
//   reaches it).
// - MessageSpill: capture storage's spill store, for request messages too
//   large to keep in memory.
// - Verdict: the one-shot answer delivery gives a checkpoint.
// The delivery queue itself is DeliveryPort (delivery_port.h).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "capture/metrics/metrics.h"
#include "capture/plain_port.h"
#include "capture/record/record.h"
#include "capture/spill/store.h"

namespace capture::collector {

using ObservationSource = capture::ObservationSource;

class MessageSpill {
 public:
  virtual ~MessageSpill() = default;
  // Reserves `size` bytes of the spill store's queued budget and sends the
  // background job that writes `request.messages` of `context` to a new
  // numbered spill file, completes the returned part and gives the
  // reservation back. Null (with nothing reserved) when the budget is full or
  // the writers are gone: the messages then stay inline.
  virtual std::shared_ptr<spill::PendingPart> spill_messages(record::SharedValue context,
                                                             std::uint64_t size) = 0;
  // A new spill file for a response body the tap moves out of memory;
  // nothing when the writer refused it.
  virtual std::optional<spill::SpillStream> start_response_stream() = 0;
};

// Delivery's later answer to a hand-over: accepted or not, or dropped
// without an answer. Thread-safe; the waiting side may poll it, block on it,
// or ask to be woken.
class Verdict {
 public:
  void answer(bool accepted);
  // Delivery let the verdict go unanswered.
  void abandon();

  // Not yet answered: none. Answered: the answer, none inside when abandoned.
  std::optional<std::optional<bool>> poll() const;
  // `wake` runs once, on the answering thread, when the verdict is settled
  // (at once, on this thread, when it already is).
  void on_ready(std::function<void()> wake);
  // Blocks until settled: for host threads, never for an event loop.
  std::optional<bool> wait() const;
  // Blocks until settled or the deadline: none when the deadline came first.
  std::optional<std::optional<bool>> wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  void settle(std::optional<bool> value);

  mutable std::mutex mutex_;
  mutable std::condition_variable settled_cv_;
  bool settled_ = false;
  std::optional<bool> value_;
  std::function<void()> wake_;
};

// What handing a finished entry over came to: known at once, or a verdict
// delivery gives later (the destination may be retrying through an outage).
struct Handover {
  std::optional<bool> settled;
  std::shared_ptr<Verdict> verdict;  // when not settled

  static Handover now(bool accepted) { return Handover{accepted, nullptr}; }
  static Handover later(std::shared_ptr<Verdict> verdict) { return Handover{std::nullopt, std::move(verdict)}; }
  // Blocks for a later verdict (an abandoned one reads false): for host
  // threads only.
  bool wait() const;
  // The same until `deadline`; none when it came first.
  std::optional<bool> wait_until(std::chrono::steady_clock::time_point deadline) const;
};

}  // namespace capture::collector

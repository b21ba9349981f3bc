#pragma once
// The collector's pending set: one entry per captured request still being
// filled in, keyed by request id, behind one mutex, with the bytes the
// entries hold beyond what their admissions already count.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "capture/collector/admission.h"
#include "capture/collector/seams.h"
#include "capture/record/record.h"
#include "capture/relay/relay.h"
#include "capture/response/wire.h"

namespace capture::collector {

using Clock = std::chrono::steady_clock;
using Now = std::function<Clock::time_point()>;

struct Entry {
  record::Record record;
  std::optional<response::WireResponse> wire;
  std::optional<relay::Relay> relay;
  Clock::time_point expires_at;
  std::shared_ptr<Admission> admission;
  std::shared_ptr<std::atomic<bool>> withdrawn;
  std::shared_ptr<const ObservationSource> observer;
  std::uint64_t gemini_parts_bytes = 0;
  std::uint64_t request_bytes = 0;
  std::uint64_t held_bytes = 0;
  bool relay_claimed = false;
  bool relay_expected = false;
  bool response_tapped = false;
  bool output_finished = false;
  bool pinned = false;
  bool checkpoint_offered = false;
  bool unexposed = false;
  bool settled = false;

  // Bytes not yet counted by the admission.
  std::uint64_t uncharged() const;
  // Finished, settled, and not waiting for relay metadata.
  bool ready_to_emit() const { return output_finished && settled && (!relay_expected || relay.has_value()); }
};

// Every entry still here when the set goes (its collector let go, or a
// close that ran out of time) or when the interpreter ends is named by its
// own line, as an expired one is: no begun request vanishes silently.
struct Pending {
  explicit Pending(Now clock);
  ~Pending();
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
  std::uint64_t held_bytes = 0;  // sum of the entries' uncharged bytes
  bool closed = false;
  // Set once the interpreter's end named the entries held then.
  bool named_at_exit = false;
  const Now now;
};

// Names, each with its line, every entry still held by any collector of the
// process, at the interpreter's end: nothing settles them past it. Returns
// how many it named; a set already named is passed over.
std::size_t name_every_abandoned_entry(std::string_view reason);

// Entries removed under the pending mutex, let go after it is released (their
// wire responses give permits back to the run time). Each expired one leaves
// its line then, so that no lost record goes without one. Declare it before
// the lock.
class Dropped {
 public:
  Dropped() = default;
  ~Dropped();
  Dropped(const Dropped&) = delete;
  Dropped& operator=(const Dropped&) = delete;

  // Observation never fails towards the client: an answer whose capture
  // was given up (its budget, its window) finishes as one the host withdrew.
  void push_back(Entry entry) {
    if (entry.withdrawn) entry.withdrawn->store(true, std::memory_order_release);
    entries_.push_back(std::move(entry));
  }
  void expired(Entry entry);

 private:
  std::vector<Entry> entries_;
  unsigned expired_ = 0;
};

// Removes the expired entries that are not pinned, counting each in
// `skipped`. The caller holds the pending mutex.
void expire_pending(Pending& pending, Counters& counters, Dropped& dropped);

// Takes the pending mutex, removes the expired entries and lets them go
// after the mutex is released.
void sweep_expired(Pending& pending, Counters& counters);

// Keeps a checkpointed entry pinned while delivery holds its record; the
// release unpins it and restarts its expiry.
class CheckpointLease {
 public:
  CheckpointLease() = default;
  CheckpointLease(std::string request_id, std::chrono::seconds duration, std::shared_ptr<Admission> admission,
                  std::shared_ptr<Pending> pending);
  CheckpointLease(CheckpointLease&&) noexcept = default;
  CheckpointLease& operator=(CheckpointLease&& other) noexcept;
  CheckpointLease(const CheckpointLease&) = delete;
  CheckpointLease& operator=(const CheckpointLease&) = delete;
  ~CheckpointLease() { release(); }

  const std::string& request_id() const { return request_id_; }
  const std::shared_ptr<Admission>& admission() const { return admission_; }
  void release();

 private:
  std::string request_id_;
  std::chrono::seconds duration_{0};
  std::shared_ptr<Admission> admission_;
  std::shared_ptr<Pending> pending_;
};

}  // namespace capture::collector

#pragma once
// The collector's shared counters and the admission of one captured record,
// shared by its pending entry, a checkpoint lease and the delivery queue.

#include <atomic>
#include <cstdint>
#include <memory>

namespace capture::collector {

struct Counters {
  // Refused begins, entries dropped because they did not fit, expired
  // entries.
  std::atomic<std::uint64_t> skipped{0};
  // Live admissions: pending entries and records in delivery whose admission
  // is not yet released.
  std::atomic<std::uint64_t> admitted{0};
  // Bytes charged to records that left the pending set, while their
  // admission lives.
  std::atomic<std::uint64_t> handed_bytes{0};
};

class Admission {
 public:
  // Counts itself in `admitted` until released.
  explicit Admission(std::shared_ptr<Counters> counters);
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  std::uint64_t held() const { return held_.load(std::memory_order_acquire); }
  // Raises `held` to `to` (never lowers it) and adds the rise to
  // `handed_bytes`.
  void raise_held(std::uint64_t to);

 private:
  std::shared_ptr<Counters> counters_;
  std::atomic<std::uint64_t> held_{0};
};

}  // namespace capture::collector

/*
 * Ties the shared counters to object lifetime: construction counts one admission, and destruction
 * takes back that count and all bytes raised since.
 */
#include "capture/collector/admission.h"

namespace capture::collector {

Admission::Admission(std::shared_ptr<Counters> counters) : counters_(std::move(counters)) {
  counters_->admitted.fetch_add(1, std::memory_order_acq_rel);
}

Admission::~Admission() {
  counters_->handed_bytes.fetch_sub(held_.load(std::memory_order_acquire), std::memory_order_acq_rel);
  counters_->admitted.fetch_sub(1, std::memory_order_acq_rel);
}

void Admission::raise_held(std::uint64_t to) {
  std::uint64_t current = held_.load(std::memory_order_acquire);
  while (to > current) {
    // A failed exchange reloads current, so racing raises never count the same bytes twice: going
    // from 100 to 150 adds 50.
    if (held_.compare_exchange_weak(current, to, std::memory_order_acq_rel, std::memory_order_acquire)) {
      counters_->handed_bytes.fetch_add(to - current, std::memory_order_acq_rel);
      return;
    }
  }
}

}  // namespace capture::collector

#include "capture/collector/pending.h"

#include "capture/budget/budget.h"
#include "capture/delivery/answer.h"

namespace capture::collector {

std::uint64_t Entry::uncharged() const { return budget::sub(held_bytes, admission ? admission->held() : 0); }

void expire_pending(Pending& pending, Counters& counters, Dropped& dropped) {
  Clock::time_point now = pending.now();
  for (auto it = pending.entries.begin(); it != pending.entries.end();) {
    Entry& entry = it->second;
    if (entry.expires_at <= now && !entry.pinned) {
      pending.held_bytes = budget::sub(pending.held_bytes, entry.uncharged());
      counters.skipped.fetch_add(1, std::memory_order_acq_rel);
      dropped.expired(std::move(entry));
      it = pending.entries.erase(it);
    } else {
      ++it;
    }
  }
}

void Dropped::expired(Entry entry) {
  ++expired_;
  push_back(std::move(entry));
}

Dropped::~Dropped() {
  for (unsigned i = 0; i < expired_; ++i) delivery::report_dropped("pending", "expired", 0);
}

void sweep_expired(Pending& pending, Counters& counters) {
  Dropped dropped;
  std::lock_guard lock(pending.mutex);
  expire_pending(pending, counters, dropped);
}

CheckpointLease::CheckpointLease(std::string request_id, std::chrono::seconds duration,
                                 std::shared_ptr<Admission> admission, std::shared_ptr<Pending> pending)
    : request_id_(std::move(request_id)),
      duration_(duration),
      admission_(std::move(admission)),
      pending_(std::move(pending)) {}

CheckpointLease& CheckpointLease::operator=(CheckpointLease&& other) noexcept {
  if (this != &other) {
    release();
    request_id_ = std::move(other.request_id_);
    duration_ = other.duration_;
    admission_ = std::move(other.admission_);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

void CheckpointLease::release() {
  if (pending_) {
    std::lock_guard lock(pending_->mutex);
    auto it = pending_->entries.find(request_id_);
    if (it != pending_->entries.end() && it->second.admission == admission_) {
      it->second.pinned = false;
      it->second.expires_at = pending_->now() + duration_;
    }
  }
  admission_.reset();
  pending_.reset();
}

}  // namespace capture::collector

/*
 * Manages how unfinished entries leave the pending set or stay pinned in it. Live sets register in
 * one process-wide list, so that entries still held at the interpreter's end can be reported.
 * Expiry moves entries under the set's mutex into a Dropped, which reports them when it is
 * destroyed. Where both locks are needed, the list's mutex is taken before the set's.
 */
#include "capture/collector/pending.h"

#include <set>
#include <string_view>

#include "capture/budget/budget.h"
#include "capture/delivery/answer.h"

namespace capture::collector {

std::uint64_t Entry::uncharged() const { return budget::sub(held_bytes, admission ? admission->held() : 0); }

namespace {

struct LiveSets {
  std::mutex mutex;
  std::set<Pending*> sets;
};

LiveSets& live_sets() {
  // Never destroyed: the interpreter's end runs after static destructors
  // may have begun.
  static auto* live = new LiveSets();
  return *live;
}

void name_abandoned(std::size_t n, std::string_view reason) {
  for (std::size_t i = 0; i < n; ++i) delivery::report_dropped("pending", reason, 0);
}

}  // namespace

Pending::Pending(Now clock) : now(std::move(clock)) {
  LiveSets& live = live_sets();
  std::lock_guard lock(live.mutex);
  live.sets.insert(this);
}

Pending::~Pending() {
  {
    // Leaving the list under its mutex keeps name_every_abandoned_entry from reaching a set that
    // is being destroyed.
    LiveSets& live = live_sets();
    std::lock_guard lock(live.mutex);
    live.sets.erase(this);
  }
  if (!named_at_exit) name_abandoned(entries.size(), "abandoned");
}

std::size_t name_every_abandoned_entry(std::string_view reason) {
  std::size_t named = 0;
  LiveSets& live = live_sets();
  std::lock_guard lock(live.mutex);
  for (Pending* pending : live.sets) {
    std::lock_guard entries_lock(pending->mutex);
    if (pending->named_at_exit) continue;
    pending->named_at_exit = true;
    name_abandoned(pending->entries.size(), reason);
    named += pending->entries.size();
  }
  return named;
}

void expire_pending(Pending& pending, Counters& counters, Dropped& dropped) {
  Clock::time_point now = pending.now();
  for (auto it = pending.entries.begin(); it != pending.entries.end();) {
    Entry& entry = it->second;
    if (entry.expires_at <= now && !entry.pinned) {
      // Must come before the move, which empties the entry's admission: with 1000 bytes held and
      // 600 in the admission the set gives back 400, but a moved-from entry would count all 1000.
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
  // Locals go in reverse order, so the mutex is released before the destructor reports and frees
  // the entries.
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
    // The same id may by now belong to another entry; comparing admissions leaves that one alone.
    if (it != pending_->entries.end() && it->second.admission == admission_) {
      it->second.pinned = false;
      it->second.expires_at = pending_->now() + duration_;
    }
  }
  admission_.reset();
  // Reset after the lock's block, since this may be the last owner of the set and its mutex; a
  // second release then finds no set and does nothing.
  pending_.reset();
}

}  // namespace capture::collector

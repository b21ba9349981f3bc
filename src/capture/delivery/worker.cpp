#include "capture/delivery/worker.h"

#include <algorithm>
#include <thread>

#include "capture/delivery/thread_name.h"
#include "common/saturating.h"

namespace capture::delivery {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kIdleWait = std::chrono::milliseconds(100);
constexpr auto kFirstRetry = std::chrono::milliseconds(25);
constexpr auto kLongestRetry = std::chrono::milliseconds(1000);
constexpr auto kMaintenanceEvery = std::chrono::seconds(1);

// The delivery whose worker runs on this thread, if any.
thread_local const Core* t_worker_core = nullptr;

}  // namespace

Worker::Worker(std::shared_ptr<Core> core, Channel<Message>::Receiver receiver,
               std::unique_ptr<Sink> sink)
    : core_(std::move(core)),
      receiver_(std::move(receiver)),
      sink_(std::move(sink)),
      bounds_(sink_->batch_bounds()),
      last_maintenance_(Clock::now()) {}

void Worker::run() {
  name_this_thread("tes-capture");
  t_worker_core = core_.get();
  Counters& counters = *core_->counters;
  auto retry = kFirstRetry;
  while (true) {
    maybe_maintain();
    if (batch_.empty()) {
      std::unique_ptr<Pending> first;
      Take t = take(Clock::now() + kIdleWait, first);
      if (t == Take::closed) {
        std::lock_guard lock(core_->checkpoints_mutex);
        if (core_->checkpoints.empty()) break;
        continue;
      }
      if (t != Take::record) continue;
      batch_.push_back(Item{std::move(first), nullptr});
    }
    counters.reserved_bytes.store(core_->reserve, std::memory_order_relaxed);
    gather();
    bool accepted = deliver();
    if (batch_.empty()) {
      counters.reserved_bytes.store(0, std::memory_order_relaxed);
      retry = kFirstRetry;
      continue;
    }
    std::this_thread::sleep_for(retry);
    retry = accepted ? kFirstRetry : std::min(retry * 2, kLongestRetry);
  }
  counters.reserved_bytes.store(0, std::memory_order_relaxed);
  // The destination goes before the worker reads as finished, so a join
  // never waits on its release.
  sink_.reset();
  receiver_ = Channel<Message>::Receiver();
  core_->worker_finished.store(true, std::memory_order_release);
}

void Worker::maybe_maintain() {
  auto now = Clock::now();
  if (now - last_maintenance_ < kMaintenanceEvery) return;
  if (!sink_->maintain()) {
    core_->counters->maintenance_failures.fetch_add(1, std::memory_order_relaxed);
  }
  last_maintenance_ = Clock::now();
}

void Worker::let_go_answered() {
  // The clock drops records at their window only while the delivery lives;
  // a worker left to drain alone must not retry one forever.
  const auto now = Clock::now();
  for (const Item& item : batch_) {
    if (item.pending->answer->overdue(now)) item.pending->answer->drop("retry_window_passed");
  }
  std::erase_if(batch_, [](const Item& item) { return !item.pending->answer->open(); });
}

Worker::Take Worker::take(Clock::time_point deadline, std::unique_ptr<Pending>& out) {
  out = admit_checkpoint(*core_);
  if (out) return Take::record;
  Message wake;
  switch (receiver_.receive_until(deadline, wake)) {
    case ReceiveStatus::closed:
      return Take::closed;
    case ReceiveStatus::timeout:
      return Take::timeout;
    case ReceiveStatus::item:
      break;
  }
  return Take::wake;
}

PrepareStatus Worker::prepare(Item& item) {
  Pending& pending = *item.pending;
  CaptureRecord& record = *pending.record;
  if (pending.wire) {
    // A wire response is decoded only once.
    record.absorb(std::move(pending.wire), sink_->relay_body_threshold());
    pending.wire.reset();
  }
  const std::uint64_t limit = core_->limits.maximum_record_bytes;
  Preparation p = sink_->prepare(record, limit);
  if (p.status != PrepareStatus::prepared && record.has_provider_logprobs()) {
    p = sink_->prepare(record, limit);
    if (p.status != PrepareStatus::prepared) {
      record.withhold_provider_logprobs();
      p = sink_->prepare(record, limit);
      if (p.status != PrepareStatus::prepared) record.restore_provider_logprobs();
    }
  }
  if (p.status == PrepareStatus::prepared) {
    item.prepared = std::move(p.prepared);
    // Only the prepared form stays.
    pending.record.reset();
  }
  return p.status;
}

void Worker::gather() {
  Counters& counters = *core_->counters;
  const auto window_end = Clock::now() + bounds_.window;
  let_go_answered();
  std::uint64_t sizes = 0;
  for (const Item& item : batch_) {
    if (item.prepared) sizes = common::saturating_add(sizes, item.prepared->size());
  }
  std::size_t next = 0;
  while (true) {
    // Prepare, in order, what is not prepared yet while the batch has room.
    bool stop = false;
    while (next < batch_.size()) {
      Item& item = batch_[next];
      if (item.prepared) {
        ++next;
        continue;
      }
      if (sizes >= bounds_.maximum_bytes) {
        stop = true;
        break;
      }
      PrepareStatus status = prepare(item);
      Answer& answer = *item.pending->answer;
      if (status == PrepareStatus::prepared) {
        answer.advance(Stage::deliver);
        sizes = common::saturating_add(sizes, item.prepared->size());
        ++next;
        continue;
      }
      counters.failure.fetch_add(1, std::memory_order_relaxed);
      answer.count_try();
      if (status == PrepareStatus::reject) {
        // Dropped: its submitter reads false, its checkpoint closes
        // unanswered, and the answer it was taken from finishes whole.
        if (item.pending->record) item.pending->record->withdraw();
        answer.drop("unpreparable");
        batch_.erase(batch_.begin() + static_cast<std::ptrdiff_t>(next));
        continue;
      }
      stop = true;
      break;
    }
    if (stop || batch_.size() >= bounds_.maximum_records || sizes >= bounds_.maximum_bytes ||
        Clock::now() >= window_end) {
      return;
    }
    std::unique_ptr<Pending> more;
    Take t = take(window_end, more);
    if (t == Take::wake) continue;
    if (t != Take::record) return;
    batch_.push_back(Item{std::move(more), nullptr});
  }
}

bool Worker::deliver() {
  Counters& counters = *core_->counters;
  let_go_answered();
  // Marked in the call before it starts, so that a window ending meanwhile
  // only cuts the record's waiter: the call's end tells its fate.
  std::vector<Prepared*> ready;
  std::vector<bool> handed(batch_.size(), false);
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    Item& item = batch_[i];
    if (!item.prepared || !item.pending->answer->enter_call()) continue;
    handed[i] = true;
    ready.push_back(item.prepared.get());
  }
  if (ready.empty()) return false;
  // A call that never returns holds only this thread: the delivery's clock
  // still answers every record at its window.
  core_->in_call.store(true, std::memory_order_release);
  std::vector<Outcome> outcomes = sink_->deliver(ready);
  core_->in_call.store(false, std::memory_order_release);
  counters.maintenance_failures.fetch_add(sink_->take_maintenance_failures(),
                                          std::memory_order_relaxed);
  bool accepted_any = false;
  std::size_t k = 0;
  std::vector<Item> kept;
  kept.reserve(batch_.size());
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    Item& item = batch_[i];
    if (!handed[i]) {
      kept.push_back(std::move(item));
      continue;
    }
    const Outcome outcome = k < outcomes.size() ? outcomes[k] : Outcome::retry;
    ++k;
    Answer& answer = *item.pending->answer;
    if (outcome != Outcome::accepted) {
      counters.failure.fetch_add(1, std::memory_order_relaxed);
      answer.count_try();
      if (outcome != Outcome::refused) {
        // Offered again, or dropped at once when its window ended meanwhile.
        answer.leave_call();
        kept.push_back(std::move(item));
        continue;
      }
      // Released here, like an accepted item but unanswered.
      answer.drop("refused");
      continue;
    }
    counters.success.fetch_add(1, std::memory_order_relaxed);
    accepted_any = true;
    // Taken, even when its window ended while the call was out.
    answer.accept();
    // Released here: the prepared form, then the record's charge.
    item.prepared.reset();
    item.pending.reset();
  }
  batch_ = std::move(kept);
  return accepted_any;
}

bool on_worker_thread(const Core& core) { return t_worker_core == &core; }

}  // namespace capture::delivery

/*
 * Parks finished records in a first-in-first-out list, each with the answer it owes, and admits
 * them one at a time into a bounded budget of pending bytes and records. Parking puts the answer
 * on the clock, lists the record and sends the worker a wake; admission moves the oldest open
 * record into a `Pending`, whose destructor gives its charge back. Where both are needed, the
 * list's mutex is taken before the counters' mutex. Closing drops the channel's sender, after
 * which nothing more can be parked.
 */
#include "capture/delivery/delivery.h"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "capture/delivery/worker.h"
#include "common/saturating.h"

namespace capture::delivery {

std::string_view protocol_name(Protocol protocol) {
  switch (protocol) {
    case Protocol::chat_completions:
      return "chat_completions";
    case Protocol::responses:
      return "responses";
    case Protocol::messages:
      return "messages";
  }
  return "chat_completions";
}

// Gives back the bytes and the record slot that admission counted, then wakes whoever waits for
// room.
Pending::~Pending() {
  {
    std::lock_guard lock(counters->mutex);
    counters->pending_bytes = common::saturating_sub(counters->pending_bytes, charge);
    counters->pending_records = common::saturating_sub(counters->pending_records, 1);
  }
  counters->released.notify_all();
}

std::uint64_t charge_of(const CaptureRecord& record, const WireResponse* wire) {
  std::uint64_t charge = record.heap_bytes();
  if (wire != nullptr) charge = common::saturating_add(charge, wire->charge_bytes());
  return charge;
}

namespace {

// Lets go of the waiting checkpoints whose answer was given (past their
// window), outside the list's lock.
void purge_answered(Core& core) {
  // Outlives the inner block, so leases and records are released with the list unlocked.
  // Destroying an answer can take other mutexes.
  std::deque<Checkpoint> gone;
  {
    std::lock_guard list_lock(core.checkpoints_mutex);
    // The partition must be stable: `admit_checkpoint` treats the front of the list as the oldest
    // record.
    auto open_end = std::stable_partition(core.checkpoints.begin(), core.checkpoints.end(),
                                          [](const Checkpoint& c) { return c.answer->open(); });
    std::move(open_end, core.checkpoints.end(), std::back_inserter(gone));
    core.checkpoints.erase(open_end, core.checkpoints.end());
  }
}

}  // namespace

// Null when no open record waits or the oldest does not fit. Nothing overtakes the oldest: with a
// budget of 100 and 70 pending, a front record of 40 is refused even if one of 10 stands behind
// it. With 60 pending it makes exactly 100 and is admitted.
std::unique_ptr<Pending> admit_checkpoint(Core& core) {
  std::deque<Checkpoint> gone;  // let go after the lock
  std::lock_guard list_lock(core.checkpoints_mutex);
  while (!core.checkpoints.empty() && !core.checkpoints.front().answer->open()) {
    gone.push_back(std::move(core.checkpoints.front()));
    core.checkpoints.pop_front();
  }
  if (core.checkpoints.empty()) return nullptr;
  Checkpoint& oldest = core.checkpoints.front();
  Counters& counters = *core.counters;
  {
    std::lock_guard lock(counters.mutex);
    if (counters.pending_records >= core.limits.maximum_records ||
        common::saturating_add(counters.pending_bytes, oldest.charge) > core.queue_budget) {
      return nullptr;
    }
    counters.pending_bytes += oldest.charge;
    counters.pending_records += 1;
  }
  // From here the `Pending` owns the charge counted above; destroying it is what returns the room.
  auto pending = std::make_unique<Pending>(core.counters, oldest.charge);
  pending->wire = std::move(oldest.wire);
  pending->record = std::move(oldest.record);
  pending->answer = std::move(oldest.answer);
  pending->answer->advance(Stage::prepare);
  core.checkpoints.pop_front();
  return pending;
}

common::Expected<std::unique_ptr<Delivery>, std::string> Delivery::start(
    const Limits& limits, std::uint64_t reserve, std::unique_ptr<Sink> sink,
    std::chrono::seconds retry_window) {
  // Limits and budget are checked before any thread exists, so these failures leave nothing to
  // stop.
  if (auto fault = bounds_fault(limits)) return common::unexpected(std::string(kInvalidBounds) + ": " + *fault);
  std::optional<std::uint64_t> budget = delivery::queue_budget(limits, reserve);
  if (!budget) return common::unexpected(std::string(kBudgetMisfit));

  std::unique_ptr<Delivery> delivery(new Delivery());
  delivery->core_ = std::make_shared<Core>();
  delivery->core_->limits = limits;
  delivery->core_->queue_budget = *budget;
  delivery->core_->reserve = reserve;
  delivery->core_->retry_window = retry_window;
  // Read while the sink is still here; it moves into the worker thread below. `park` uses it to
  // decide whether a record kept until durable gets a window.
  delivery->core_->batched = sink->batch_bounds().maximum_records > 1;
  auto [sender, receiver] = Channel<Message>::make(limits.maximum_records);
  try {
    // Held weakly because the core owns the clock and the clock owns this callback; a strong hold
    // would keep both alive forever.
    delivery->core_->windows = Windows::start([core = std::weak_ptr<Core>(delivery->core_)] {
      if (auto held = core.lock()) purge_answered(*held);
    });
    delivery->worker_ =
        std::thread([core = delivery->core_, receiver = std::move(receiver),
                     sink = std::move(sink)]() mutable {
          Worker(std::move(core), std::move(receiver), std::move(sink)).run();
        });
  } catch (const std::system_error&) {
    // If the clock had already started, destroying the half-built delivery stops it.
    return common::unexpected(std::string(kWorkerNotStarted));
  }
  delivery->sender_ = std::move(sender);
  return delivery;
}

// Joins the worker only once it has marked itself finished; otherwise it is detached, so a sink
// call that never returns cannot hold up destruction. The worker thread has its own hold on the
// core, which therefore outlives this object.
Delivery::~Delivery() {
  close();
  if (core_ && core_->windows) core_->windows->stop();
  std::lock_guard lock(worker_mutex_);
  if (!worker_.joinable()) return;
  if (core_->worker_finished.load(std::memory_order_acquire)) {
    worker_.join();
  } else {
    worker_.detach();
  }
}

std::optional<OneShot::Receiver> Delivery::checkpoint(std::unique_ptr<CaptureRecord> record,
                                                      std::unique_ptr<WireResponse> wire,
                                                      Handle lease, bool answer_on_admission, Keep keep) {
  return park(std::move(record), std::move(wire), std::move(lease), answer_on_admission, keep, false);
}

// Unlike `checkpoint`, a submitted record always gets a window, and a refusal after closing counts
// as overload.
std::optional<OneShot::Receiver> Delivery::submit(std::unique_ptr<CaptureRecord> record,
                                                  std::unique_ptr<WireResponse> wire, Handle entry) {
  return park(std::move(record), std::move(wire), std::move(entry), false, Keep::window, true);
}

std::optional<OneShot::Receiver> Delivery::park(std::unique_ptr<CaptureRecord> record,
                                                std::unique_ptr<WireResponse> wire, Handle lease,
                                                bool answer_on_admission, Keep keep, bool count_closed) {
  std::uint64_t charge = charge_of(*record, wire.get());
  // A record larger than the whole budget could never be admitted and would block every record
  // behind it at the front of the list. One exactly as large still fits once nothing else is
  // pending.
  if (charge > core_->queue_budget) {
    core_->counters->overload.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  // Held until the record is listed, so `close` cannot come between the check and the listing.
  std::lock_guard slot(sender_mutex_);
  if (!sender_) {
    if (count_closed) core_->counters->overload.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  auto [oneshot, receiver] = OneShot::make();
  // Answered before it is listed: the caller sees the receiver only after
  // the listing anyway.
  if (answer_on_admission) oneshot.answer(true);
  auto answer = std::make_shared<Answer>(std::move(oneshot), std::move(lease), answer_on_admission, core_->answers);
  // A record kept until durable where the destination gathers batches has
  // no window; elsewhere it would hold every record behind it.
  if (keep == Keep::window || !core_->batched) core_->windows->watch(answer, Clock::now() + core_->retry_window);
  {
    std::lock_guard list_lock(core_->checkpoints_mutex);
    core_->checkpoints.push_back(Checkpoint{std::move(answer), std::move(wire), std::move(record), charge});
  }
  // The wake carries no record: the record is already in the list, so a wake refused by a full
  // channel loses nothing.
  Message wake;
  (void)sender_.try_send(wake);
  return receiver;
}

void Delivery::close() {
  // Declared outside the lock, so the sender is let go after the mutex is released. With it gone,
  // the channel reads as closed once its remaining messages are taken.
  Channel<Message>::Sender sender;
  {
    std::lock_guard slot(sender_mutex_);
    sender = std::move(sender_);
    sender_ = Channel<Message>::Sender();
  }
}

// A window ending during a call moves its record from owed to in doubt, so one record cut that way
// leaves owed at 0 and this can be true while its fate is still open.
bool Delivery::stuck_owing_nothing() const {
  return core_->in_call.load(std::memory_order_acquire) &&
         core_->answers->owed.load(std::memory_order_acquire) == 0;
}

bool Delivery::on_worker_thread() const { return delivery::on_worker_thread(*core_); }

// Does not wait for a worker still at work: false until it has marked itself finished. True as
// well when there is no thread left to join.
bool Delivery::join_if_finished() {
  std::lock_guard lock(worker_mutex_);
  if (!worker_.joinable()) return true;
  if (!core_->worker_finished.load(std::memory_order_acquire)) return false;
  worker_.join();
  return true;
}

Counts Delivery::counts() const {
  Counts out;
  Counters& counters = *core_->counters;
  // Held across both sums, as in `admit_checkpoint`, so a record on its way from the list to
  // pending is counted once. Two listed at 30 bytes each and one pending at 50, with nothing
  // reserved, give 3 records and 110 bytes.
  std::lock_guard list_lock(core_->checkpoints_mutex);
  std::uint64_t waiting_bytes = 0;
  for (const Checkpoint& c : core_->checkpoints) {
    waiting_bytes = common::saturating_add(waiting_bytes, c.charge);
  }
  {
    std::lock_guard lock(counters.mutex);
    out.pending = counters.pending_records + core_->checkpoints.size();
    out.bytes = common::saturating_add(
        common::saturating_add(counters.pending_bytes, counters.reserved_bytes.load()),
        waiting_bytes);
  }
  out.success = counters.success.load();
  // A record lost before any try is a failure no try counted.
  out.failure = common::saturating_add(counters.failure.load(), core_->answers->lost_untried.load());
  out.overload = counters.overload.load();
  out.dropped = core_->answers->dropped.load();
  out.in_doubt = core_->answers->in_doubt.load();
  return out;
}

std::uint64_t Delivery::maintenance_failures() const {
  return core_->counters->maintenance_failures.load();
}

}  // namespace capture::delivery

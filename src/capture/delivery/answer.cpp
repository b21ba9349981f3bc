#include "capture/delivery/answer.h"

#include <boost/json/object.hpp>

#include "capture/delivery/thread_name.h"
#include "diag/diag.h"

namespace capture::delivery {

namespace {

std::string_view stage_name(Stage stage) {
  switch (stage) {
    case Stage::queue:
      return "queue";
    case Stage::prepare:
      return "prepare";
    case Stage::deliver:
      return "deliver";
  }
  return "queue";
}

}  // namespace

void report_dropped(std::string_view stage, std::string_view reason, unsigned tries) {
  // Content-free: the record's text never reaches the log.
  boost::json::object line;
  line["event"] = "capture_record_dropped";
  line["stage"] = stage;
  line["reason"] = reason;
  line["tries"] = tries;
  diag::emit(line);
}

Answer::Answer(OneShot::Sender oneshot, Handle lease, bool answered, std::shared_ptr<AnswerCounts> counts)
    : oneshot_(std::move(oneshot)), lease_(std::move(lease)), answered_(answered), counts_(std::move(counts)) {
  counts_->owed.fetch_add(1, std::memory_order_acq_rel);
}

Answer::~Answer() {
  OneShot::Sender oneshot;
  Handle lease;
  close(oneshot, lease);
  if (windows_) windows_->forget(*this);
}

bool Answer::close(OneShot::Sender& oneshot, Handle& lease) {
  {
    std::lock_guard lock(mutex_);
    if (done_) return false;
    done_ = true;
    oneshot = std::move(oneshot_);
    lease = std::move(lease_);
  }
  counts_->owed.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

bool Answer::accept() {
  OneShot::Sender oneshot;
  Handle lease;
  if (!close(oneshot, lease)) return false;
  if (windows_) windows_->forget(*this);
  lease.reset();
  if (!answered_) oneshot.answer(true);
  return true;
}

bool Answer::drop(std::string_view reason) {
  OneShot::Sender oneshot;
  Handle lease;
  if (!close(oneshot, lease)) return false;
  if (windows_) windows_->forget(*this);
  counts_->dropped.fetch_add(1, std::memory_order_acq_rel);
  report_dropped(stage_name(stage_.load(std::memory_order_relaxed)), reason,
                 tries_.load(std::memory_order_relaxed));
  // The lease goes, then the one-shot closes unanswered.
  lease.reset();
  return true;
}

bool Answer::open() const {
  std::lock_guard lock(mutex_);
  return !done_;
}

bool Answer::overdue(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return !done_ && due_ && *due_ <= now;
}

std::shared_ptr<Windows> Windows::start(std::function<void()> after) {
  std::shared_ptr<Windows> windows(new Windows(std::move(after)));
  windows->thread_ = std::thread([self = windows] { self->run(); });
  return windows;
}

void Windows::watch(const std::shared_ptr<Answer>& answer, Clock::time_point due) {
  {
    std::lock_guard lock(answer->mutex_);
    answer->due_ = due;
  }
  bool earliest = false;
  {
    std::lock_guard lock(mutex_);
    answer->windows_ = shared_from_this();
    answer->slot_ = due_.emplace(due, answer.get());
    earliest = answer->slot_ == due_.begin();
  }
  if (earliest) changed_.notify_one();
}

void Windows::forget(Answer& answer) {
  std::lock_guard lock(mutex_);
  if (!answer.slot_) return;
  due_.erase(*answer.slot_);
  answer.slot_.reset();
}

void Windows::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
}

void Windows::run() {
  name_this_thread("tes-capture-ttl");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (due_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const Clock::time_point next = due_.begin()->first;
    if (Clock::now() < next) {
      changed_.wait_until(lock, next);
      continue;
    }
    std::vector<std::shared_ptr<Answer>> ended;
    const Clock::time_point now = Clock::now();
    while (!due_.empty() && due_.begin()->first <= now) {
      // Taken off the clock here; one being let go meanwhile (its destructor
      // waits for this mutex) is only taken off.
      Answer* answer = due_.begin()->second;
      answer->slot_.reset();
      if (std::shared_ptr<Answer> held = answer->weak_from_this().lock()) ended.push_back(std::move(held));
      due_.erase(due_.begin());
    }
    lock.unlock();
    for (const auto& answer : ended) answer->drop("retry_window_passed");
    if (after_) after_();
    // Let go outside the lock: the last hold may end an answer.
    ended.clear();
    lock.lock();
  }
}

}  // namespace capture::delivery

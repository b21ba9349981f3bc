#include "capture/delivery/answer.h"

#include <unordered_set>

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

// Every answer whose account is open, so that the process's end can name
// each record it leaves undelivered. Never destroyed: worker threads may
// still close answers while static objects go away.
struct OpenAnswers {
  std::mutex mutex;
  std::unordered_set<Answer*> answers;
};

OpenAnswers& open_answers() {
  static auto* open = new OpenAnswers();
  return *open;
}

}  // namespace

std::size_t drop_every_open_answer(std::string_view reason) {
  std::vector<std::shared_ptr<Answer>> held;
  {
    OpenAnswers& open = open_answers();
    std::lock_guard lock(open.mutex);
    held.reserve(open.answers.size());
    // One being let go meanwhile (its destructor waits for this mutex to
    // take itself out) is passed over.
    for (Answer* answer : open.answers) {
      if (std::shared_ptr<Answer> h = answer->weak_from_this().lock()) held.push_back(std::move(h));
    }
  }
  std::size_t dropped = 0;
  for (const auto& answer : held) {
    if (answer->drop(reason)) ++dropped;
  }
  return dropped;
}

void report_dropped(std::string_view stage, std::string_view reason, unsigned tries) {
  // Content-free: the record's text never reaches the log.
  boost::json::object line;
  line["event"] = "capture_record_dropped";
  line["stage"] = stage;
  line["reason"] = reason;
  line["tries"] = tries;
  diag::emit(line);
}

void report_late(unsigned tries, std::chrono::milliseconds overdue) {
  boost::json::object line;
  line["event"] = "capture_record_late";
  line["stage"] = "deliver";
  line["tries"] = tries;
  line["overdue_ms"] = static_cast<std::int64_t>(overdue.count());
  diag::emit(line);
}

Answer::Answer(OneShot::Sender oneshot, Handle lease, bool answered, std::shared_ptr<AnswerCounts> counts)
    : oneshot_(std::move(oneshot)), lease_(std::move(lease)), answered_(answered), counts_(std::move(counts)) {
  counts_->owed.fetch_add(1, std::memory_order_acq_rel);
  OpenAnswers& open = open_answers();
  std::lock_guard lock(open.mutex);
  open.answers.insert(this);
}

Answer::~Answer() {
  OneShot::Sender oneshot;
  Handle lease;
  bool cut = false;
  // Let go still open (a worker thread the exiting interpreter ended inside
  // a sink call unwinds its batch): lost, and said so.
  if (close(oneshot, lease, cut)) report_lost("abandoned");
  forget();
}

void Answer::report_lost(std::string_view reason) {
  const unsigned tries = tries_.load(std::memory_order_relaxed);
  counts_->dropped.fetch_add(1, std::memory_order_acq_rel);
  if (tries == 0) counts_->lost_untried.fetch_add(1, std::memory_order_acq_rel);
  report_dropped(stage_name(stage_.load(std::memory_order_relaxed)), reason, tries);
}

bool Answer::close(OneShot::Sender& oneshot, Handle& lease, bool& cut) {
  {
    std::lock_guard lock(mutex_);
    if (done_) return false;
    done_ = true;
    in_call_ = false;
    cut = cut_;
    if (!cut) {
      oneshot = std::move(oneshot_);
      lease = std::move(lease_);
    }
  }
  {
    OpenAnswers& open = open_answers();
    std::lock_guard lock(open.mutex);
    open.answers.erase(this);
  }
  if (cut) counts_->in_doubt.fetch_sub(1, std::memory_order_acq_rel);
  else counts_->owed.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

void Answer::forget() {
  if (windows_) windows_->forget(*this);
}

bool Answer::accept() {
  OneShot::Sender oneshot;
  Handle lease;
  bool cut = false;
  if (!close(oneshot, lease, cut)) return false;
  forget();
  if (cut) {
    std::lock_guard lock(mutex_);
    const auto overdue = due_ ? Clock::now() - *due_ : Clock::duration::zero();
    report_late(tries_.load(std::memory_order_relaxed),
                std::chrono::duration_cast<std::chrono::milliseconds>(overdue));
    return true;
  }
  lease.reset();
  if (!answered_) oneshot.answer(true);
  return true;
}

bool Answer::drop(std::string_view reason) {
  OneShot::Sender oneshot;
  Handle lease;
  bool cut = false;
  if (!close(oneshot, lease, cut)) return false;
  forget();
  report_lost(reason);
  // The lease goes, then the one-shot closes unanswered.
  lease.reset();
  return true;
}

void report_in_doubt(unsigned tries) {
  boost::json::object line;
  line["event"] = "capture_record_in_doubt";
  line["stage"] = "deliver";
  line["tries"] = tries;
  diag::emit(line);
}

void Answer::expire() {
  OneShot::Sender oneshot;
  Handle lease;
  bool in_call = false;
  {
    std::lock_guard lock(mutex_);
    if (done_ || cut_) return;
    in_call = in_call_;
    if (in_call) {
      // The waiter goes at its window; the account waits for the call.
      cut_ = true;
      oneshot = std::move(oneshot_);
      lease = std::move(lease_);
      // Under the lock, so that the call's end counts it out after.
      counts_->in_doubt.fetch_add(1, std::memory_order_acq_rel);
      counts_->owed.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  if (!in_call) {
    drop("retry_window_passed");
    return;
  }
  // Its waiter was cut: the line says why now, the call's end tells later
  // (late or lost).
  report_in_doubt(tries_.load(std::memory_order_relaxed));
  // The lease goes, then the one-shot closes unanswered.
  lease.reset();
}

bool Answer::enter_call() {
  std::lock_guard lock(mutex_);
  if (done_) return false;
  in_call_ = true;
  return true;
}

void Answer::leave_call() {
  std::lock_guard lock(mutex_);
  in_call_ = false;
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
    for (const auto& answer : ended) answer->expire();
    if (after_) after_();
    // Let go outside the lock: the last hold may end an answer.
    ended.clear();
    lock.lock();
  }
}

}  // namespace capture::delivery

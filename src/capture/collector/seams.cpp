/*
 * Passes one yes-or-no answer from the thread that settles a Verdict to those that poll, wait or
 * left a callback. The first settlement stands and later ones are ignored. In the nested optionals
 * an empty outer one means not settled yet, an empty inner one means abandoned.
 */
#include "capture/collector/seams.h"

namespace capture::collector {

void Verdict::answer(bool accepted) { settle(accepted); }

void Verdict::abandon() { settle(std::nullopt); }

void Verdict::settle(std::optional<bool> value) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (settled_) return;
    settled_ = true;
    value_ = value;
    wake = std::move(wake_);
  }
  settled_cv_.notify_all();
  // Called outside the mutex, so that the callback may use this verdict without deadlocking.
  if (wake) wake();
}

std::optional<std::optional<bool>> Verdict::poll() const {
  std::lock_guard lock(mutex_);
  if (!settled_) return std::nullopt;
  return value_;
}

void Verdict::on_ready(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (!settled_) {
      wake_ = std::move(wake);
      return;
    }
  }
  wake();
}

std::optional<bool> Verdict::wait() const {
  std::unique_lock lock(mutex_);
  settled_cv_.wait(lock, [&] { return settled_; });
  return value_;
}

std::optional<std::optional<bool>> Verdict::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  if (!settled_cv_.wait_until(lock, deadline, [&] { return settled_; })) return std::nullopt;
  return value_;
}

std::optional<bool> Handover::wait_until(std::chrono::steady_clock::time_point deadline) const {
  if (settled) return *settled;
  if (!verdict) return false;
  std::optional<std::optional<bool>> got = verdict->wait_until(deadline);
  if (!got) return std::nullopt;
  // Abandoned counts as false; an empty result is left to mean that the deadline passed first.
  return got->value_or(false);
}

bool Handover::wait() const {
  if (settled) return *settled;
  return verdict && verdict->wait().value_or(false);
}

}  // namespace capture::collector

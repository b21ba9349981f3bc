/*
 * Settles a one-shot answer through state shared by its sender and receivers. The first settlement
 * fixes the value under the mutex, then wakes blocked waiters and runs a registered callback.
 */
#include "capture/delivery/channel.h"

namespace capture::delivery {

std::pair<OneShot::Sender, OneShot::Receiver> OneShot::make() {
  auto state = std::make_shared<State>();
  return {Sender(state), Receiver(state)};
}

// Overwriting a sender that still owes an answer closes that answer without a value, so its
// waiters do not block forever.
OneShot::Sender& OneShot::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    settle(std::nullopt);
    state_ = std::move(other.state_);
  }
  return *this;
}

void OneShot::Sender::settle(std::optional<bool> value) {
  if (!state_) return;
  std::function<void(std::optional<bool>)> callback;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->done) {
      state_->done = true;
      state_->value = value;
      callback = std::move(state_->callback);
    }
  }
  state_->ready.notify_all();
  // Let go before the callback runs, so a callback that reaches this sender again finds it spent.
  // The callback also runs outside the lock and may query the receiver.
  state_.reset();
  if (callback) callback(value);
}

std::optional<bool> OneShot::Receiver::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return state_->done; });
  return state_->value;
}

std::optional<bool> OneShot::Receiver::wait_until(std::chrono::steady_clock::time_point deadline,
                                                  bool* settled) const {
  std::unique_lock lock(state_->mutex);
  bool done = state_->ready.wait_until(lock, deadline, [&] { return state_->done; });
  if (settled != nullptr) *settled = done;
  return done ? state_->value : std::nullopt;
}

bool OneShot::Receiver::settled(std::optional<bool>* value) const {
  std::lock_guard lock(state_->mutex);
  if (value != nullptr) *value = state_->value;
  return state_->done;
}

void OneShot::Receiver::on_settled(std::function<void(std::optional<bool>)> fn) const {
  std::optional<bool> value;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->done) {
      // Stored under the lock that checked `done`, so a settlement cannot slip between the two. A
      // second registration before the settlement replaces the first.
      state_->callback = std::move(fn);
      return;
    }
    value = state_->value;
  }
  fn(value);
}

}  // namespace capture::delivery

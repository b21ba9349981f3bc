/*
 * Carries a one-way stop signal from a sender to copyable receivers through a shared State, whose
 * mutex guards the value, the receiver count and the listed callbacks. set() changes the value
 * only while a receiver is counted, takes the callbacks out under the lock and runs them after it.
 * subscribe() lists a callback there or, when the value is already true, runs it at once.
 */
#include "gateway/stop_flag.h"

#include <list>

namespace gateway {

struct StopFlag::State {
  std::mutex mutex;
  bool value = false;
  std::size_t receivers = 0;
  std::list<std::shared_ptr<std::function<void()>>> listeners;
};

std::pair<StopFlag::Sender, StopFlag::Receiver> StopFlag::make() {
  auto s = std::make_shared<State>();
  return {Sender(s), Receiver(s)};
}

StopFlag::Sender::~Sender() = default;

void StopFlag::Sender::set() {
  if (!state_) return;
  std::vector<std::shared_ptr<std::function<void()>>> wake;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->receivers == 0) return;
    state_->value = true;
    for (auto& l : state_->listeners) wake.push_back(l);
    state_->listeners.clear();
  }
  // Run without the lock, so a callback may call is_set() or drop its own token without deadlock.
  // `wake` shares ownership, so a token dropped meanwhile does not destroy a callback still to be
  // run.
  for (auto& l : wake) (*l)();
}

StopFlag::Receiver::Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->receivers;
}

StopFlag::Receiver::Receiver(const Receiver& other) : Receiver(other.state_) {}

StopFlag::Receiver& StopFlag::Receiver::operator=(const Receiver& other) {
  if (this != &other) {
    release();
    state_ = other.state_;
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->receivers;
  }
  return *this;
}

StopFlag::Receiver& StopFlag::Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void StopFlag::Receiver::release() {
  if (!state_) return;
  std::lock_guard<std::mutex> lock(state_->mutex);
  --state_->receivers;
  state_.reset();
}

bool StopFlag::Receiver::is_set() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->value;
}

std::shared_ptr<void> StopFlag::Receiver::subscribe(std::function<void()> on_set) const {
  auto listener = std::make_shared<std::function<void()>>(std::move(on_set));
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->value) {
      state_->listeners.push_back(listener);
      std::weak_ptr<State> weak = state_;
      const void* key = listener.get();
      // The token holds no object, yet its deleter runs when the last copy goes. It finds its
      // entry by address, as two std::function objects cannot be compared.
      return std::shared_ptr<void>(nullptr, [weak, key](void*) {
        if (auto s = weak.lock()) {
          std::lock_guard<std::mutex> g(s->mutex);
          // Gone already when the flag was set.
          s->listeners.remove_if([key](const auto& l) { return l.get() == key; });
        }
      });
    }
  }
  (*listener)();
  return nullptr;
}

}  // namespace gateway

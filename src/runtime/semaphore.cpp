#include "runtime/semaphore.h"

#include <boost/asio/use_awaitable.hpp>

#include "runtime/wait_state.h"

namespace runtime {

struct Semaphore::State : detail::WaitState {
  std::size_t available = 0;
  bool closed = false;
};

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void Permit::release() {
  if (auto owner = std::move(owner_)) owner->give_back();
}

std::shared_ptr<Semaphore> Semaphore::create(std::size_t permits) {
  return std::shared_ptr<Semaphore>(new Semaphore(permits));
}

Semaphore::Semaphore(std::size_t permits)
    : capacity_(permits), state_(std::make_shared<State>()) {
  state_->available = permits;
}

Semaphore::~Semaphore() = default;

void Semaphore::give_back() {
  detail::WaitNodePtr next;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The permit passes straight to the oldest waiter, if any.
    next = state_->queue.pop_locked();
    if (!next) ++state_->available;
  }
  detail::wake(std::move(next));
}

boost::asio::awaitable<Permit> Semaphore::acquire() {
  State* s = state_.get();
  co_await detail::async_wait(
      std::static_pointer_cast<detail::WaitState>(state_),
      [s] {
        if (s->closed) return true;
        if (s->available == 0) return false;
        --s->available;
        return true;
      },
      boost::asio::use_awaitable);
  // Once closed, no wait ends with a permit, whoever woke it: the count no
  // longer matters when nothing more is handed out.
  if (closed()) co_return Permit();
  co_return Permit(shared_from_this());
}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->closed) return Permit();
  if (state_->available == 0 || state_->queue.has_waiters_locked()) return std::nullopt;
  --state_->available;
  return Permit(shared_from_this());
}

void Semaphore::close() {
  std::vector<detail::WaitNodePtr> waiting;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    waiting = state_->queue.pop_all_locked();
  }
  detail::wake(std::move(waiting));
}

bool Semaphore::closed() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->closed;
}

std::size_t Semaphore::available() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->available;
}

}  // namespace runtime

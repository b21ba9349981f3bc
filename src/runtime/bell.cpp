#include "runtime/bell.h"

#include <utility>

#include "runtime/wait_state.h"

namespace runtime {

struct Bell::State : detail::WaitState {
  // A ring that no waiter took yet.
  bool rung = false;
};

Bell::Bell() : state_(std::make_shared<State>()) {}
Bell::~Bell() = default;

void Bell::ring() {
  detail::WaitNodePtr woken;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    woken = state_->queue.pop_locked();
    // A waiter takes the ring as it is woken; none keeps it for the next.
    if (!woken) state_->rung = true;
  }
  detail::wake(std::move(woken));
}

boost::asio::awaitable<bool> Bell::wait() {
  return detail::wait_ready(state_, [p = state_.get()] { return std::exchange(p->rung, false); });
}

}  // namespace runtime

#include "runtime/event.h"

#include "runtime/wait_state.h"

namespace runtime {

struct Event::State : detail::WaitState {
  bool set = false;
};

Event::Event() : state_(std::make_shared<State>()) {}
Event::~Event() = default;

void Event::set() {
  std::vector<detail::WaitNodePtr> woken;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->set = true;
    woken = state_->queue.pop_all_locked();
  }
  detail::wake(std::move(woken));
}

bool Event::is_set() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->set;
}

boost::asio::awaitable<bool> Event::wait() {
  // The wait keeps the state alive even if the Event goes first.
  return detail::wait_ready(state_, [p = state_.get()] { return p->set; });
}

}  // namespace runtime

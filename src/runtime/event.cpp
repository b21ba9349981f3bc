#include "runtime/event.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
  // Keep the state alive for the whole wait even if the Event goes first.
  std::shared_ptr<State> s = state_;
  // A wait begun after its race was decided ends at once: Asio would throw
  // at the wait below.
  auto cancel = co_await boost::asio::this_coro::cancellation_state;
  if (cancel.cancelled() != boost::asio::cancellation_type::none) co_return false;
  auto [ec] = co_await detail::async_wait(std::static_pointer_cast<detail::WaitState>(s),
                                          [p = s.get()] { return p->set; },
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

}  // namespace runtime

#include "memory/reclaim.h"

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/bell.h"
#include "runtime/blocking.h"
#include "runtime/semaphore.h"

namespace memory {

using namespace boost::asio::experimental::awaitable_operators;

void release_free_memory() { ::malloc_trim(0); }

boost::asio::awaitable<void> reclaim_loop(ReclaimState state, std::chrono::milliseconds period,
                                          void (*release)()) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  std::uint64_t last_served = state.served_count->load();
  std::uint64_t last_released = state.body_bytes_released->load();
  while (true) {
    timer.expires_after(period);
    auto woken = co_await (timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                           state.release_due->wait());
    const bool due = woken.index() == 1;
    const std::uint64_t now_served = state.served_count->load();
    const std::uint64_t now_released = state.body_bytes_released->load();
    bool idle = state.request_permits->available() == state.permit_count && state.active_tasks->load() == 0 &&
                state.body_bytes_held->load() == 0 && (now_served != last_served || now_released != last_released);
    if (!idle && !due) continue;
    std::function<void()> job = release;
    // A release takes each heap's lock in turn, waiting while its thread
    // allocates: it runs on the pool for waits, where it never queues
    // behind the long jobs of large bodies it is to follow.
    co_await runtime::wait_blocking(std::move(job));
    last_served = now_served;
    last_released = now_released;
  }
}

boost::asio::awaitable<void> reclaim_when_idle(ReclaimState state) {
  co_await reclaim_loop(std::move(state), std::chrono::seconds(5), &release_free_memory);
}

}  // namespace memory

#include "memory/reclaim.h"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/blocking.h"
#include "runtime/semaphore.h"

namespace memory {

void release_free_memory() { ::malloc_trim(0); }

void map_large_blocks_apart() { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes)); }

boost::asio::awaitable<void> reclaim_loop(ReclaimState state, std::chrono::milliseconds period,
                                          void (*release)()) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  std::uint64_t last_served = state.served_count->load();
  std::uint64_t last_released = state.body_bytes_released->load();
  while (true) {
    timer.expires_after(period);
    co_await timer.async_wait(boost::asio::use_awaitable);
    const std::uint64_t now_served = state.served_count->load();
    const std::uint64_t now_released = state.body_bytes_released->load();
    bool idle = state.request_permits->available() == state.permit_count && state.active_tasks->load() == 0 &&
                state.body_bytes_held->load() == 0 && (now_served != last_served || now_released != last_released);
    if (!idle) continue;
    std::function<void()> job = release;
    co_await runtime::run_blocking(std::move(job));
    last_served = now_served;
    last_released = now_released;
  }
}

boost::asio::awaitable<void> reclaim_when_idle(ReclaimState state) {
  co_await reclaim_loop(std::move(state), std::chrono::seconds(5), &release_free_memory);
}

}  // namespace memory

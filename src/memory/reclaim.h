#pragma once
// Handing free heap memory back to the system when the server has gone idle.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace runtime {
class Semaphore;
}

namespace memory {

struct ReclaimState {
  std::shared_ptr<runtime::Semaphore> request_permits;
  std::size_t permit_count = 1;
  std::shared_ptr<std::atomic<std::uint64_t>> served_count;
  std::shared_ptr<std::atomic<std::uint64_t>> active_tasks;
  // Request-body bytes held by the server's connections now, and every such
  // byte given back so far (a count that only grows).
  std::shared_ptr<std::atomic<std::uint64_t>> body_bytes_held;
  std::shared_ptr<std::atomic<std::uint64_t>> body_bytes_released;
};

// Every 5 seconds: when no request holds a permit or a request body and no
// detached task runs, and at least one request began or a body was given
// back since the last release, releases free memory on the blocking pool
// (a burst of refused bodies, all begun before the last release, leaves its
// memory free but resident). Never completes on its own.
boost::asio::awaitable<void> reclaim_when_idle(ReclaimState state);

// The same loop with its period and release step given (for tests).
boost::asio::awaitable<void> reclaim_loop(ReclaimState state, std::chrono::milliseconds period,
                                          void (*release)());

// Returns free heap pages to the system (malloc_trim). Blocking.
void release_free_memory();

// Blocks of at least this size are mapped apart from the heaps, and given
// back to the system as soon as they are freed.
inline constexpr std::size_t kMappedBlockBytes = std::size_t{1} << 20;
// Holds that size for the process from now on. The allocator would raise it
// after each such block is freed, up to 32 MiB, and blocks below it then
// stay resident once freed, in the heap of the thread that made them: a
// large body's argument, its document and the text sent for it are made on
// pool threads, each with a heap of its own.
void map_large_blocks_apart();

}  // namespace memory

#pragma once
// Work that may block (name resolution, returning memory to the system, a
// Python call that waits for the interpreter lock) runs on a pool of its own
// so that no run-time worker thread blocks.

#include <functional>

#include <boost/asio/awaitable.hpp>

namespace runtime {

// Runs `work` on the blocking pool of the awaiting coroutine's run time and
// resumes when it has returned. An exception thrown by `work` is swallowed.
boost::asio::awaitable<void> run_blocking(std::function<void()> work);

}  // namespace runtime

#pragma once
// Work that may block (name resolution, returning memory to the system, a
// Python call that waits for the interpreter lock) runs on a pool of its own
// so that no run-time worker thread blocks.

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

namespace runtime {

// Runs `work` on the blocking pool of the awaiting coroutine's run time and
// resumes when it has returned. An exception thrown by `work` is swallowed.
boost::asio::awaitable<void> run_blocking(std::function<void()> work);

// The blocking pool of the run time that owns `context`, for components
// that post blocking work themselves (the upstream client's name lookups).
boost::asio::any_io_executor blocking_executor(boost::asio::execution_context& context);

}  // namespace runtime

#pragma once
// Work that would hold a loop thread runs on the run time's blocking pools:
// jobs that keep a processor busy (measuring, encoding, parsing, returning
// memory to the system) on one, blocking waits (name lookups) on another.

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

namespace runtime {

// Runs `work` on a thread of the job pool of the awaiting coroutine's run
// time (one thread per allowed processor), and resumes the caller on its own
// executor once `work` has returned and been destroyed. The loop serves
// other tasks meanwhile. The caller cannot be cancelled out of the wait, so
// what `work` refers to stays alive. An exception thrown by `work` is
// swallowed.
boost::asio::awaitable<void> run_blocking(std::function<void()> work);

// The same for a call that mostly waits (a name lookup, a Python call that
// needs the interpreter lock, a wait for another thread): it runs on the
// pool for waits, so that it holds no thread a job needs.
boost::asio::awaitable<void> wait_blocking(std::function<void()> wait);

// The pool for blocking waits of the run time that owns `context`, for
// components that post such waits themselves (the upstream client's name
// lookups): its threads are not the ones jobs run on.
boost::asio::any_io_executor blocking_executor(boost::asio::execution_context& context);

}  // namespace runtime

#pragma once
// Races against a timer complete their timer side with an error code
// (`as_tuple`) instead of an exception: a thrown cancellation costs an
// unwind and an allocation on every request whose answer beat its deadline.
// A caller going away cancels both sides, though, and then whichever side
// ended first tells nothing: ask `unwind_if_cancelled` before reading it.

#include <boost/asio/awaitable.hpp>

namespace runtime {

// Unwinds (operation_aborted) when the calling coroutine was cancelled.
boost::asio::awaitable<void> unwind_if_cancelled();

}  // namespace runtime

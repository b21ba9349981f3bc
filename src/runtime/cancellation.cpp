/*
 * Turns a cancellation already requested of the awaiting coroutine into a thrown
 * operation_aborted; with none requested, it returns and the caller simply goes on.
 */
#include "runtime/cancellation.h"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace runtime {

boost::asio::awaitable<void> unwind_if_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace runtime

#pragma once
// Delivery of settlement calls to the control plane, and the clean-up path
// of a dropped guard or lease: spawned on the loop that drops it, or queued
// on the bridge directly when no run time is current.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace bridge {
class Bridge;
}

namespace settlement {

using ActiveCounter = std::atomic<std::uint64_t>;

// Delivers `argument` from a task of its own, spawned on the caller's
// executor with `active` (when given) raised until the task ends, and waits
// for its verdict. The task makes up to four tries, after 0, 100, 500 and
// 2000 ms, whatever becomes of the caller: a departing client cancels only
// the wait, never the delivery (its permit wait and retry sleeps included).
// A reply of any content is delivered: true. The caller stops waiting with
// false once a retry would end at or after `deadline` (the tries go on).
// After the last failed try: `settlement_give_ups` and one
// "settlement_give_up" line; false.
boost::asio::awaitable<bool> deliver(std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<ActiveCounter> active,
                                     const char* method, std::string argument,
                                     std::optional<std::chrono::steady_clock::time_point> deadline = {});

// `remembered` when it is the run-time loop the calling thread is running
// and that loop has not stopped.
std::optional<boost::asio::any_io_executor> current_loop(
    const std::optional<boost::asio::any_io_executor>& remembered);

// The same delivery with nobody waiting: spawned on the current loop; with
// no run time current, one try queued on the bridge directly and a
// diagnostic line.
void deliver_detached(const std::optional<boost::asio::any_io_executor>& loop,
                      std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<ActiveCounter> active,
                      const char* method, std::string argument);

}  // namespace settlement

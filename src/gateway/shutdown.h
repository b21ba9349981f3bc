#pragma once
// The waits that turn SIGINT, SIGTERM and a `ShutdownHandle` into one
// shutdown signal.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/expected.h"
#include "runtime/event.h"
#include "gateway/stop_flag.h"

namespace gateway {

// Starts watching the read end of a `SignalListener`: `signalled` is set once
// a stop signal has reached the process. Fails with the system's reason when
// the pipe cannot be watched.
boost::asio::awaitable<common::Expected<common::Ok, std::string>> watch_signals(
    int signal_fd, std::shared_ptr<runtime::Event> signalled);

// Completes once a stop signal has reached the process.
boost::asio::awaitable<void> shutdown_signal(const std::shared_ptr<runtime::Event>& signalled);

// Completes when either a stop signal arrives or the stop flag is set. When
// the flag's sender goes away unset, only a signal can end the wait.
boost::asio::awaitable<void> shutdown_requested(std::shared_ptr<runtime::Event> signalled,
                                                std::optional<StopFlag::Receiver> receiver);

}  // namespace gateway

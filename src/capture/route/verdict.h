#pragma once
// Awaiting delivery's verdict on the loop: the delivery worker answers on its
// own thread, and waiting for it is not work, so no thread is held for it.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "capture/collector/seams.h"

namespace capture::route {

// The verdict once settled, or none when `deadline` came first (an answer
// already there counts even past it). Resumes on the awaiting coroutine's
// executor.
boost::asio::awaitable<std::optional<std::optional<bool>>> await_verdict(std::shared_ptr<collector::Verdict> verdict,
                                                                         std::chrono::steady_clock::time_point deadline);

}  // namespace capture::route

#pragma once
// One control-plane call raced against the request deadline: the bridge call
// itself has no time limit, and a caller that stops waiting leaves the Python
// method running.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bridge/bridge.h"

namespace runtime {
struct AnswerRelease;
}

namespace bridge {

// The reply, or none when the deadline came first.
boost::asio::awaitable<std::optional<CallResult>> call_before(Bridge& bridge, const char* method,
                                                                      std::string argument,
                                                                      std::chrono::steady_clock::time_point deadline);

// The same, with the deadline answered as the public error of the request's
// execution deadline (503 "deadline_exceeded").
boost::asio::awaitable<CallResult> call_by_deadline(Bridge& bridge, const char* method, std::string argument,
                                                    std::chrono::steady_clock::time_point deadline);

// The same for a call the answer's account does not need ("remember"): a
// stop whose grace has ended (`release` set) ends the wait as the deadline
// does, with the public error of a gateway that is stopping, and the call's
// reply is dropped when it comes. Without a release, `call_by_deadline`.
boost::asio::awaitable<CallResult> call_until_released(Bridge& bridge, const char* method, std::string argument,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       std::shared_ptr<runtime::AnswerRelease> release);

}  // namespace bridge

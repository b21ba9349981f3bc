#pragma once
// A control-plane call that may admit a request, raced against the request's
// deadline. The request stops waiting at its deadline (or when its client
// leaves), but the call runs to the end in a task of its own, and a reply
// that comes after the caller stopped waiting is still honoured: the request
// it admitted is abandoned in the background, so that the control plane
// never holds an admission nobody accounts for.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bridge/bridge.h"
#include "settlement/guard/deliver.h"

namespace settlement {

// The reply, or none when the deadline came first. A late reply that names
// a request (a non-empty "request_id") is abandoned with class `timeout`
// ("gateway execution deadline exceeded"), or `cancelled` ("gateway request
// was cancelled") when the caller was cancelled; the abandonment task is
// counted in `active` until it ends.
boost::asio::awaitable<std::optional<bridge::CallResult>> admit_before(
    std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<ActiveCounter> active, const char* method,
    std::string argument, std::chrono::steady_clock::time_point deadline);

}  // namespace settlement

#pragma once
// Classifying a provider's reply with a status outside 200 to 299: from the
// status, the response headers and at most a small piece of the error body to
// one failure. It never fails itself.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "dialects/dialect.h"
#include "errors/failure.h"
#include "upstream/network/client.h"

namespace upstream {

// The error body is read only for statuses whose class is invalid_request and
// for 403, 404 and 429, within the time left of the opening (at most 2 s, at
// most 0.25 s for 429); the response is released here. `payload` is borrowed
// (only its top-level "model" is read).
boost::asio::awaitable<errors::Failure> non_success_failure(
    network::Response response, std::chrono::steady_clock::duration time_limit,
    std::chrono::steady_clock::time_point started, const boost::json::value& payload,
    std::uint16_t status, dialects::Dialect dialect);

}  // namespace upstream

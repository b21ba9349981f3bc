#pragma once
// Reading a provider's error body under a size and time bound, for the
// classification of a non-success reply.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "upstream/network/client.h"

namespace upstream {

inline constexpr std::size_t kErrorBodyLimit = 16384;

// The whole body as UTF-8 text, or none: when it would pass the limit (it is
// never cut), when the budget runs out first, or when it is not valid UTF-8.
// A read error ends the reading and keeps what arrived before it.
boost::asio::awaitable<std::optional<std::string>> bounded_error_body(
    network::Response& response, std::chrono::steady_clock::duration budget,
    std::size_t limit = kErrorBodyLimit);

}  // namespace upstream

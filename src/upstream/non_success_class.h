#pragma once
// Classifying a provider's reply with a status outside 200 to 299 from what
// was read of it: the status, the response headers and at most a small
// piece of the error body, to one failure. No sockets here, so that the
// fuzz harness drives the same code the upstream client does. It never
// fails itself.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "dialects/dialect.h"
#include "errors/failure.h"

namespace upstream {

// Whether the error body is worth waiting for: for statuses whose class is
// invalid_request and for 403, 404 and 429.
bool non_success_reads_body(std::uint16_t status, dialects::Dialect dialect);

// The failure of a reply with `status` and `headers` (in reply order), its
// error body as read (none when not read, cut off or not UTF-8). `payload`
// is borrowed (only its top-level "model" is read); `now` dates a
// Retry-After given as an HTTP date.
errors::Failure non_success_failure_of(std::uint16_t status, dialects::Dialect dialect,
                                       std::span<const std::pair<std::string, std::string>> headers,
                                       const std::optional<std::string>& body,
                                       const boost::json::value& payload,
                                       std::chrono::system_clock::time_point now);

}  // namespace upstream

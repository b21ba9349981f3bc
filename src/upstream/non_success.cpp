/*
 * Turns a reply that was no success into one failure: reads the error body only when the status
 * calls for it, closes the response and leaves the classifying to `non_success_failure_of`.
 */
#include "upstream/non_success.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "upstream/error_body.h"
#include "upstream/non_success_class.h"

namespace upstream {

namespace asio = boost::asio;
using dialects::Dialect;
using errors::Failure;
using Clock = std::chrono::steady_clock;

asio::awaitable<Failure> non_success_failure(network::Response response,
                                             Clock::duration time_limit, Clock::time_point started,
                                             const boost::json::value& payload,
                                             std::uint16_t status, Dialect dialect) {
  // Taken before the body is awaited, so that a Retry-After date is not measured from the end of a
  // slow body.
  const auto now = std::chrono::system_clock::now();
  std::optional<std::string> body;
  if (non_success_reads_body(status, dialect)) {
    // The body, bounded in size and time.
    Clock::duration left = time_limit - (Clock::now() - started);
    // With 9.5 s of a 10 s limit gone, a 400 gets 0.5 s and a 429 its 0.25 s.
    if (left < Clock::duration::zero()) left = Clock::duration::zero();
    Clock::duration cap = status == 429 ? std::chrono::milliseconds(250) : std::chrono::seconds(2);
    body = co_await bounded_error_body(response, std::min(left, cap));
  }
  response.close();
  co_return non_success_failure_of(status, dialect,
                                   std::span<const std::pair<std::string, std::string>>(response.headers()),
                                   body, payload, now);
}

}  // namespace upstream

#pragma once
// Reading a one-body provider reply whole, within the gateway's response
// limit, each wait for the next piece bounded by the attempt timeout and the
// request deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/expected.h"
#include "dialects/readers.h"
#include "errors/failure.h"
#include "jsonio/budget.h"
#include "upstream/network/client.h"

namespace waterfall::one_body {

// The most reply bytes held for one attempt.
inline constexpr std::size_t kReplyLimit = 67'108'864;

// "provider output exceeded the gateway response limit": malformed_response,
// neither retryable nor eligible for fail-over.
using dialects::reply_limit_failure;

// The length `response` announces for its body, when it announces one.
std::optional<std::uint64_t> announced_length(const upstream::network::Response& response);

// The whole body of `response`, or the failure that ended the read:
// an announced length or a total over the limit, a wait longer than
// min(timeout, time left) ("provider did not finish the <what> response in
// time", timeout, fail-over allowed), or a broken connection ("provider
// connection failed while sending the <what> response", transport, retryable
// and fail-over allowed). The response is closed when the read ends.
// The room the body takes is charged to `claim` (if given) before it is
// made; a charge refused fails the read with the gateway's own refusal
// (dialects::reply_over_budget, naming the reply `reply`, or `what` when
// that is empty), not the provider's.
boost::asio::awaitable<common::Expected<std::string, errors::Failure>> read_bounded_body(
    upstream::network::Response& response, std::chrono::steady_clock::time_point deadline,
    std::chrono::steady_clock::duration timeout, std::string_view what, jsonio::Claim* claim = nullptr,
    std::string_view reply = {});

}  // namespace waterfall::one_body

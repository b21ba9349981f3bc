#pragma once
// The failures a relay reports on its own: the read-side time limits, a body
// read that failed, and frames the decoder refused.

#include <chrono>
#include <string>
#include <string_view>

#include "errors/failure.h"
#include "upstream/network/transport_error.h"

namespace relay {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kDeadlineMessage = "gateway execution deadline exceeded";
inline constexpr std::string_view kTransportMessage = "provider transport failed; retry the request";
inline constexpr std::string_view kFirstTokenMessage =
    "provider did not send the first token in time";
inline constexpr std::string_view kStalledMessage =
    "provider stopped making progress; retry the request";

// The request deadline passed: timeout, neither retryable nor fail-over.
errors::Failure deadline_failure();
// A read timed out before the deadline without a first-token or stall
// verdict: transport, retryable on the same deployment, fail-over.
errors::Failure read_timeout_failure();
// The first-token deadline passed: timeout, fail-over only.
errors::Failure first_token_failure();
// No progress for the allowance: transport, fail-over only.
errors::Failure stalled_failure();
// Reading the body failed: transport, retryable and fail-over, with the
// "stream" transport detail.
errors::Failure body_read_failure(const upstream::network::TransportError& error);
// The decoder's text: malformed_response, fail-over only.
errors::Failure decoder_failure(std::string text);

// The deadline failure once the deadline has passed, else the timed-out read.
errors::Failure stream_timeout_failure(Clock::time_point deadline);

}  // namespace relay

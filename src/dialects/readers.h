#pragma once
// Readers of provider frames and the failure builders every dialect feed
// shares: malformed output, refusals, the per-attempt response limit and the
// missing terminal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "common/expected.h"
#include "errors/failure.h"

namespace dialects {

template <class T>
using Read = common::Expected<T, errors::Failure>;
using Status = common::Expected<common::Ok, errors::Failure>;

inline constexpr std::string_view kResponseLimitMessage =
    "provider output exceeded the gateway response limit";
inline constexpr std::string_view kMissingTerminalMessage =
    "provider stream ended without a terminal event";

using errors::malformed;
// "provider refused the request", class refusal, no reason, no flags.
errors::Failure refusal_failure();
// The retained-output budget: provider_internal, neither retryable nor
// fail-over eligible.
errors::Failure response_limit_failure();
// The limit on a one-body reply's length: the same text,
// malformed_response, neither retryable nor fail-over eligible.
errors::Failure reply_limit_failure();
// A one-body reply of `bytes` (the `what` reply) that the gateway cannot
// hold, or hold parsed, within the memory its requests share: the
// gateway's own retryable refusal (errors::Failure::over_budget, 503
// "gateway_unavailable"), never the provider's fault, with one
// "reply_over_budget" diagnostic line that says so.
errors::Failure reply_over_budget(std::string_view what, std::uint64_t bytes);
// "provider stream ended without a terminal event": malformed_response,
// neither retryable nor fail-over eligible.
errors::Failure missing_terminal_failure();

// The frame's data as a JSON object (members in document order). Text that
// is not JSON writes the "malformed_stream_frame" diagnostic. Its memory
// comes from `storage` (a frame's scratch scope, or the default resource).
Read<boost::json::object> parse_object(std::string_view data, boost::json::storage_ptr storage = {});
// Absent or null gives the empty text; a string gives itself; anything else
// fails with "{label} must be text".
Read<std::string> optional_text(const boost::json::object& object, std::string_view key,
                                std::string_view label);
// The text itself when it is 1 to 64 ASCII letters, digits, "-", "." or "_";
// otherwise "non-identifier". Every provider-chosen name passes through here
// before it reaches a diagnostic or a failure detail.
std::string bounded_wire_token(std::string_view text);

}  // namespace dialects

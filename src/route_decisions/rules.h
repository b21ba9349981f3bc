#pragma once
// The decision ladder's own rules on the shared one-body walk: its deadline
// failure, the flag rule applied to a failed attempt before another is asked
// for, and the attempt timeout of a rung.

#include <chrono>
#include <optional>
#include <string_view>

#include "errors/failure.h"

namespace route_decisions {

inline constexpr std::string_view kDeadlineMessage = "provider did not finish the decision response in time";

// Class `timeout`: the request deadline passed, wherever it was noticed.
errors::Failure deadline_failure();

// Only a provider's own rejection of the decision may be retried or failed
// over freely; any other failure keeps neither flag. A rejection on a rung
// that has used its tries is not retried there.
void apply_flag_rule(errors::Failure& failure, bool rung_tries_exhausted);

// A rung's attempt timeout: at least 1 ms; none when the value is not a
// usable duration (infinite, not a number, 2^64 s or more). Values past what
// the clock can hold saturate.
std::optional<std::chrono::steady_clock::duration> attempt_timeout(double seconds);

}  // namespace route_decisions

#pragma once
// The delay a provider's Retry-After header asks for, in whole seconds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace upstream {

// From the header's first value: decimal seconds (a leading "+" allowed) of
// at least 1, or an HTTP date from 1 to 4294967295 seconds after `now`, a
// started second counting as a whole one. None for anything else, for 0 and
// for a date that is not in the future; a value with a byte outside visible
// ASCII (tab aside) is ignored whole.
std::optional<std::uint32_t> retry_after_seconds(std::string_view value,
                                                 std::chrono::system_clock::time_point now);

}  // namespace upstream

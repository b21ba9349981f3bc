#pragma once
// HTTP dates as Retry-After carries them: IMF-fixdate, the obsolete RFC 850
// form and the asctime form, all in GMT.

#include <chrono>
#include <optional>
#include <string_view>

namespace upstream {

// The instant the text names, or none when it is no HTTP date. A two-digit
// RFC 850 year that would lie more than 50 years after `now` means the most
// recent past year with those digits. In whole seconds: a four-digit year
// reaches past what the clock's own (nanosecond) time point can hold.
std::optional<std::chrono::sys_seconds> parse_http_date(
    std::string_view text, std::chrono::system_clock::time_point now);

}  // namespace upstream

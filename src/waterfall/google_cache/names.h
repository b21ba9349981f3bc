#pragma once
// The name rules of cached-content resources and the reading of the
// provider's timestamps. Instants are seconds since the Unix epoch as
// doubles, with the fraction of a second kept.

#include <optional>
#include <string_view>

namespace waterfall::google_cache {

// 1 to 256 bytes of ASCII letters, digits, ".", "_" or "-", and neither "."
// nor "..".
bool identifier(std::string_view text);
// The name begins with the prefix and the rest is an identifier.
bool valid_resource(std::string_view prefix, std::string_view name);
// A UTC timestamp "YYYY-MM-DDTHH:MM:SS[.f{1,9}]" ending in "Z" or "+00:00",
// years 1970 to 9999, no leap second; none for anything else.
std::optional<double> expiry_epoch(std::string_view text);
// The wall clock now; positive infinity when it reads before the epoch.
double epoch_now();

}  // namespace waterfall::google_cache

#pragma once
// The wall clock as the gateway writes it into ids, records and bodies: a
// count since the Unix epoch that never goes negative (a clock set before
// 1970 reads 0).

#include <cstdint>

namespace common {

// Whole seconds since the epoch.
std::int64_t unix_seconds_now();

// Nanoseconds since the epoch.
std::uint64_t unix_nanos_now();

}  // namespace common

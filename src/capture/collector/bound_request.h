#pragma once
// Shrinking an oversized captured request instead of refusing it: long
// strings of the messages are cut, tool schemas replaced by their sizes, the
// context's strings trimmed, and as a last resort the envelope and then the
// messages themselves dropped, each step noted in "capture_limits".

#include <cstdint>

#include "capture/record/record.h"

namespace capture::collector {

// Messages and tools are cut to this size whatever the request budget.
inline constexpr std::uint64_t kMessageCeiling = 4'110'000;

struct Bounded {
  std::uint64_t size = 0;  // the request's JSON size afterwards
  // False when the context could not be bounded consistently (a
  // "capture_limits" member that is not an object); the request is refused.
  bool consistent = true;
};

// Bounds `request` to `maximum_request_bytes`; a shared context is copied
// before it is changed.
Bounded bound_request(record::Request& request, std::uint64_t maximum_request_bytes);

}  // namespace capture::collector

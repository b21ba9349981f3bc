#pragma once
// The retained-byte estimate of an event, shared by collection, settlement
// and the Responses retention; pure, so it lives outside the run-time layer.

#include <cstdint>

#include "events/event.h"

namespace relay {

// At most this many retained bytes per collected answer.
inline constexpr std::uint64_t kMaxCollectedBytes = 67'108'864;
// JSON-valued members are measured up to this size; a larger one is charged
// more than the whole budget.
inline constexpr std::uint64_t kMaxMeasuredJsonBytes = 1'048'576;
inline constexpr std::uint64_t kOversizedCharge = kMaxCollectedBytes + 1;

// An estimate of the memory an event retains.
std::uint64_t event_retained_bytes(const events::Event& event);

}  // namespace relay

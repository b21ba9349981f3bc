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

// What holding an event in a list costs besides what it retains: the event
// itself. A provider that sends one-byte deltas would otherwise make the
// gateway hold hundreds of bytes for each byte charged.
inline constexpr std::uint64_t kHeldEventBytes = sizeof(events::Event);
// An event's retained bytes with its own size.
std::uint64_t held_event_bytes(const events::Event& event);

// Appends the text of `next` to `last` when both are text deltas of one kind
// for one place of the output (every member but the text equal), so that a
// run of deltas is held as one event; false, changing neither, otherwise.
bool append_text_delta(events::Event& last, events::Event& next);

}  // namespace relay

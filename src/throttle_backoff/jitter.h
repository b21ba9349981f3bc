#pragma once
// The random spread of retry waits: a keyed hash of (text, number) under a
// key that changes on every call, so two requests (or two waits of one)
// rarely wait the same time.

#include <cstdint>
#include <string_view>

namespace throttle_backoff {

struct JitterKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash-1-3 of the text, one 0xFF byte and `n` as four little-endian
// bytes, scaled into [0, 1).
double jitter_unit_keyed(std::string_view text, std::uint32_t n, JitterKey key);

// Under this thread's key, drawn from the system's random source on first
// use and advanced on every call.
double jitter_unit(std::string_view text, std::uint32_t n);

}  // namespace throttle_backoff

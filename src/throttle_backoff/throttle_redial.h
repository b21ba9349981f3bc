#pragma once
// The throttle-redial policy: how often and how fast a deployment that
// throttled is dialled again in place. Read by the admission readers; the
// attempt ladder computes the waits.

#include <cstdint>

namespace throttle_backoff {

struct ThrottleRedial {
  std::uint32_t max_attempts = 0;
  std::uint64_t base_delay_ms = 0;
  std::uint64_t max_delay_ms = 0;

  bool operator==(const ThrottleRedial&) const = default;
};

}  // namespace throttle_backoff

#pragma once
// The log-probabilities a capture record keeps from the winning stream.

#include <cstdint>
#include <vector>

#include "logprobs/types.h"

namespace capture::logprobs {

// Opening a slot charges this much to its entry; the slot's whole charge is
// its retained bytes plus this.
inline constexpr std::uint64_t kSlotBytes = 64;

struct Captured {
  std::vector<::logprobs::TokenLogprob> content;
  std::vector<::logprobs::TokenLogprob> refusal;
  std::uint64_t retained_bytes = 0;  // charged to the pending entry
  bool logprobs_injected = false;    // asked of the provider by the gateway
  bool truncated = false;            // the logprob budget was reached
  bool nul_replaced = false;         // a token's U+0000 became U+FFFD

  bool operator==(const Captured&) const = default;
};

}  // namespace capture::logprobs

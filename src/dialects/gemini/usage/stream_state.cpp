#include "dialects/gemini/usage/stream_state.h"

namespace dialects::gemini::usage {

Status StreamState::reserve_pending_cache(std::uint64_t candidate, std::uint64_t floor) const {
  if (candidate <= floor || pending_cached.contains(candidate) ||
      pending_cached.size() < kMaxPendingCache) {
    return common::Ok{};
  }
  // The set is ordered: everything after the first value above the floor.
  const auto above = static_cast<std::size_t>(
      std::distance(pending_cached.upper_bound(floor), pending_cached.end()));
  if (above >= kMaxPendingCache) {
    return common::unexpected(malformed("Gemini pending cache counts exceeded the size limit"));
  }
  return common::Ok{};
}

}  // namespace dialects::gemini::usage

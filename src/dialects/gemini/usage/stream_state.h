#pragma once
// The running view of a Gemini stream's usage metadata. Counts arrive as
// running totals that may be out of step (a cached-content count can exceed
// the prompt count seen so far), so the maxima are kept and cached counts
// that do not fit yet wait in a bounded set. The terminal the feed holds back
// for trailing usage lives here too.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>

#include "dialects/readers.h"
#include "events/event.h"

namespace dialects::gemini::usage {

inline constexpr std::size_t kMaxPendingCache = 4096;

struct StreamState {
  bool thoughts_seen = false;
  std::uint64_t thoughts_max = 0;
  std::uint64_t prompt_max = 0;
  std::uint64_t candidates_max = 0;
  std::optional<std::chrono::steady_clock::time_point> held_since;
  std::optional<events::Event> held_terminal;
  std::uint64_t resolved_cached = 0;
  std::set<std::uint64_t> pending_cached;
  // Set by the attempt when its rung created a context-cache resource.
  bool explicit_cache_write = false;
  std::uint64_t explicit_cache_write_count = 0;

  // Whether `candidate` may join the pending set: always when it is not above
  // `floor` or already pending; otherwise only while fewer than 4096 pending
  // counts lie above `floor`. Changes nothing.
  Status reserve_pending_cache(std::uint64_t candidate, std::uint64_t floor) const;
};

}  // namespace dialects::gemini::usage

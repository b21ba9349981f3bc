#pragma once
// The process-wide memory of encrypted reasoning payloads a provider refused,
// per caller scope, kept as digests: bounded in entries and queue records,
// and forgotten lazily 1800 s after last use.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace replay_repair {

using Digest = std::array<std::uint8_t, 32>;
using Clock = std::chrono::steady_clock;

// SHA-256 of the scope, one zero byte and the payload.
Digest payload_digest(std::string_view scope, std::string_view payload);

struct DigestHash {
  std::size_t operator()(const Digest& d) const {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);  // digests are uniformly spread already
    return h;
  }
};

struct Remembered {
  std::uint64_t sequence = 0;
  Clock::time_point last_seen;
};

struct MemoryState {
  std::deque<std::pair<Digest, std::uint64_t>> queue;
  std::unordered_map<Digest, Remembered, DigestHash> entries;
  std::uint64_t next_sequence = 0;
};

class ReplayRepairMemory {
 public:
  struct Limits {
    std::size_t max_entries = 100'000;
    std::size_t max_queue = 200'000;
    Clock::duration lifetime = std::chrono::seconds(1800);
  };

  ReplayRepairMemory() = default;
  explicit ReplayRepairMemory(Limits limits) : limits_(limits) {}

  // Remembered within the lifetime: refreshed to `now`. Older: forgotten.
  bool lookup(const Digest& digest, Clock::time_point now);
  // Inserts or refreshes each digest, then trims to the bounds.
  void remember(const std::vector<Digest>& digests, Clock::time_point now);

  std::size_t entries() const;
  std::size_t queued() const;

 private:
  Limits limits_;
  mutable std::mutex mutex_;
  MemoryState state_;
};

// The one memory of the process, created on first use and never dropped.
ReplayRepairMemory& MEMORY();

}  // namespace replay_repair

#include "replay_repair/memory.h"

#include <string>

#include "common/sha256.h"

namespace replay_repair {

Digest payload_digest(std::string_view scope, std::string_view payload) {
  std::string bytes;
  bytes.reserve(scope.size() + 1 + payload.size());
  bytes.append(scope);
  bytes.push_back('\0');
  bytes.append(payload);
  return common::sha256(bytes);
}

bool ReplayRepairMemory::lookup(const Digest& digest, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = state_.entries.find(digest);
  if (it == state_.entries.end()) return false;
  if (now - it->second.last_seen > limits_.lifetime) {
    state_.entries.erase(it);  // its queue record stays until trimmed
    return false;
  }
  it->second.last_seen = now;
  return true;
}

void ReplayRepairMemory::remember(const std::vector<Digest>& digests, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  MemoryState& s = state_;
  for (const Digest& d : digests) {
    auto it = s.entries.find(d);
    if (it != s.entries.end()) {
      it->second.last_seen = now;
      continue;
    }
    const std::uint64_t sequence = s.next_sequence++;
    s.entries.emplace(d, Remembered{sequence, now});
    s.queue.emplace_back(d, sequence);
  }
  auto drop_oldest_record = [&s] {
    const auto [digest, sequence] = s.queue.front();
    s.queue.pop_front();
    auto it = s.entries.find(digest);
    if (it != s.entries.end() && it->second.sequence == sequence) s.entries.erase(it);
  };
  while (s.entries.size() > limits_.max_entries && !s.queue.empty()) drop_oldest_record();
  while (s.queue.size() > limits_.max_queue) drop_oldest_record();
}

std::size_t ReplayRepairMemory::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.entries.size();
}

std::size_t ReplayRepairMemory::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.queue.size();
}

ReplayRepairMemory& MEMORY() {
  static ReplayRepairMemory* memory = new ReplayRepairMemory();
  return *memory;
}

}  // namespace replay_repair

#include "server/http/limits.h"

#include <algorithm>

namespace server::http {

BodyBounds::BodyBounds(const ServerLimits& limits, std::uint64_t& connection_held, BodyBytes& process,
                       Clock::time_point head_arrived)
    : limits_(limits),
      connection_held_(connection_held),
      process_(process),
      deadline_(head_arrived + limits.body_time) {}

BodyBounds::~BodyBounds() { release(); }

std::optional<BodyError> BodyBounds::charge(std::uint64_t total) {
  if (total <= charged_) return std::nullopt;
  std::uint64_t more = total - charged_;
  if (more > limits_.body_bytes_per_connection - std::min(connection_held_, limits_.body_bytes_per_connection)) {
    return BodyError::busy;
  }
  std::uint64_t held = process_.held.load(std::memory_order_relaxed);
  do {
    if (held > limits_.body_bytes_per_process || more > limits_.body_bytes_per_process - held) {
      return BodyError::busy;
    }
  } while (!process_.held.compare_exchange_weak(held, held + more, std::memory_order_relaxed));
  connection_held_ += more;
  charged_ = total;
  return std::nullopt;
}

std::optional<BodyError> BodyBounds::make_room(std::string& out, std::uint64_t consumed, std::size_t more,
                                               std::optional<std::uint64_t> most) {
  const std::size_t need = out.size() + more;
  std::size_t room = out.capacity();
  if (need > room) {
    room = std::max(need, 2 * room);
    if (most && room > *most) room = std::max(need, static_cast<std::size_t>(*most));
  }
  if (auto refused = charge(std::max<std::uint64_t>(consumed + more, room))) return refused;
  if (room > out.capacity()) {
    // A fresh string takes exactly the room asked for; growing the old one
    // in place may round it up.
    std::string grown;
    grown.reserve(room);
    grown.append(out);
    out.swap(grown);
  }
  return std::nullopt;
}

BodyBounds::Clock::time_point BodyBounds::read_until(std::uint64_t received) {
  Clock::time_point now = Clock::now();
  if (!rate_start_) rate_start_ = now;
  if (limits_.body_min_rate == 0) return deadline_;
  // Each byte received buys 1/rate seconds past the grace.
  std::chrono::duration<double> bought(static_cast<double>(received) /
                                       static_cast<double>(limits_.body_min_rate));
  auto room = deadline_ - *rate_start_;
  auto allowed = limits_.body_rate_grace + bought;
  if (allowed >= room) return deadline_;
  return *rate_start_ + std::chrono::duration_cast<Clock::duration>(allowed);
}

void BodyBounds::release() {
  if (charged_ == 0) return;
  connection_held_ -= charged_;
  process_.held.fetch_sub(charged_, std::memory_order_relaxed);
  process_.released.fetch_add(charged_, std::memory_order_relaxed);
  charged_ = 0;
}

}  // namespace server::http

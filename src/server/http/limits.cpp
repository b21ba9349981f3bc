#include "server/http/limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

#include "common/string_room.h"

namespace server::http {

std::size_t connection_high_water(std::uint64_t descriptor_limit) {
  const std::uint64_t reserve =
      std::max(descriptor_limit / 8, std::min(kDescriptorReserve, descriptor_limit / 2));
  const std::uint64_t mark = std::max<std::uint64_t>(descriptor_limit - reserve, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(mark, std::numeric_limits<std::size_t>::max()));
}

std::size_t connection_high_water() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  return connection_high_water(static_cast<std::uint64_t>(limit.rlim_cur));
}

BodyBounds::BodyBounds(const ServerLimits& limits, std::uint64_t& connection_held, BodyBytes& process,
                       Clock::time_point head_arrived)
    : limits_(limits),
      connection_held_(connection_held),
      process_(process),
      deadline_(head_arrived + limits.body_time) {}

BodyBounds::~BodyBounds() { release(); }

bool BodyBounds::take_process(std::uint64_t more) {
  std::uint64_t held = process_.held.load(std::memory_order_relaxed);
  do {
    if (held > limits_.body_bytes_per_process || more > limits_.body_bytes_per_process - held) return false;
  } while (!process_.held.compare_exchange_weak(held, held + more, std::memory_order_relaxed));
  return true;
}

void BodyBounds::give_process(std::uint64_t freed) {
  process_.held.fetch_sub(freed, std::memory_order_relaxed);
  process_.released.fetch_add(freed, std::memory_order_relaxed);
}

std::optional<BodyError> BodyBounds::charge(std::uint64_t total) {
  if (total <= charged_) return std::nullopt;
  std::uint64_t more = total - charged_;
  if (more > limits_.body_bytes_per_connection - std::min(connection_held_, limits_.body_bytes_per_connection)) {
    return BodyError::busy;
  }
  if (!take_process(more)) return BodyError::busy;
  connection_held_ += more;
  charged_ = total;
  return std::nullopt;
}

std::optional<BodyError> BodyBounds::make_room(std::string& out, std::uint64_t consumed, std::size_t more,
                                               std::optional<std::uint64_t> most) {
  const std::size_t room = common::grown_room(out.capacity(), out.size() + more, most);
  if (auto refused = charge(std::max<std::uint64_t>(consumed + more, room))) return refused;
  if (room > out.capacity()) common::reserve_exactly(out, room);
  return std::nullopt;
}

std::optional<BodyError> BodyBounds::hold(std::uint64_t total) {
  if (total >= charged_) return charge(total);
  const std::uint64_t freed = charged_ - total;
  connection_held_ -= freed;
  give_process(freed);
  charged_ = total;
  return std::nullopt;
}

std::optional<BodyError> BodyBounds::derive(std::uint64_t total) {
  if (total < derived_) give_process(derived_ - total);
  else if (total > derived_ && !take_process(total - derived_)) return BodyError::busy;
  derived_ = total;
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
  (void)hold(0);
  (void)derive(0);
}

}  // namespace server::http

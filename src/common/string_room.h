#pragma once
// How a string that collects outside bytes grows, so that the room it takes
// is known before it is taken: a budget charges the room, then the string
// gets exactly that much.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace common {

// The room a string of `capacity` grows to when it must hold `need` bytes:
// none more when it fits, else doubled (so filling it stays linear), but
// never past `most` (the length it will have at most, when known) unless
// `need` is more.
inline std::size_t grown_room(std::size_t capacity, std::size_t need, std::optional<std::uint64_t> most) {
  if (need <= capacity) return capacity;
  std::size_t room = std::max(need, 2 * capacity);
  if (most && room > *most) room = std::max(need, static_cast<std::size_t>(*most));
  return room;
}

// Gives `s` a capacity of exactly `room` (at least its size), keeping its
// bytes: a fresh string takes exactly the room asked for, while growing the
// old one in place may round it up.
inline void reserve_exactly(std::string& s, std::size_t room) {
  std::string grown;
  grown.reserve(std::max(room, s.size()));
  grown.append(s);
  s.swap(grown);
}

}  // namespace common

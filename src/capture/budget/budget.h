#pragma once
// Exact sizes and memory estimates of JSON values, so that capture budgets
// are tested without building text. Sums saturate at the largest 64-bit
// value instead of wrapping.

#include <cstdint>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/saturating.h"

namespace capture::budget {

inline constexpr std::uint64_t kMax = UINT64_MAX;

constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b) { return common::saturating_add(a, b); }
constexpr std::uint64_t sub(std::uint64_t a, std::uint64_t b) { return common::saturating_sub(a, b); }
constexpr std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > kMax / a ? kMax : a * b;
}

// Byte length of the value's compact JSON text, equal to what the writer
// produces.
std::uint64_t json_bytes(const boost::json::value& value);
// Byte length of a text written as one JSON string, quotes included.
std::uint64_t json_string_bytes(std::string_view text);

// Estimated memory the value holds: string capacities, 72 bytes per array
// slot, 448 per object member plus its key.
std::uint64_t heap_bytes(const boost::json::value& value);

}  // namespace capture::budget

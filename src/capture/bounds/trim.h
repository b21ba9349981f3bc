#pragma once
// Shortening the longest strings of a JSON value until its compact text fits
// a byte budget, leaving a marker of what was cut.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace capture::bounds {

// Strings at most this long are never shortened, and every shortened string
// keeps at least this many bytes.
inline constexpr std::uint64_t kKeptStringBytes = 4096;

struct StringLeaf {
  std::uint64_t length = 0;
  std::string path;  // JSON Pointer text

  bool operator==(const StringLeaf&) const = default;
};

// Appends every string longer than 4096 bytes, depth first in stored order,
// with its path below `path`.
void string_leaves(const boost::json::value& value, std::string_view path,
                   std::vector<StringLeaf>& leaves);

struct Trimmed {
  std::uint64_t shortened = 0;
  std::uint64_t size = 0;  // the value's JSON size afterwards
};

// Cuts the longest strings (ties in document order) until the value's JSON
// size is at most `limit`; `size` is that size on entry. The result may still
// exceed the limit when the long strings run out.
Trimmed trim_strings(boost::json::value& value, std::uint64_t limit, std::uint64_t size);

}  // namespace capture::bounds

#pragma once
// The "spill" member of the capture configuration: where large capture data
// goes on disk and how much of it may be held.

#include <cstdint>
#include <optional>
#include <string>

#include "jsonio/reader.h"

namespace capture::spill {

struct Configuration {
  std::string directory;  // used exactly as written
  std::uint64_t maximum_bytes = 0;
  std::uint64_t maximum_queued_bytes = 0;
  std::uint64_t maximum_inflight_bytes = 0;
  std::uint64_t part_threshold_bytes = 0;

  bool operator==(const Configuration&) const = default;
};

// Strict: exactly the five keys (or the positional array of the five values).
void read_into(jsonio::Reader& r, Configuration& out);
// Reads the member's whole text; null gives no configuration.
jsonio::Result<std::optional<Configuration>> parse_configuration(std::string_view text);

inline constexpr std::string_view kInvalidBounds = "invalid capture spill bounds";

// The first value outside its accepted range, as the rule it breaks; none
// when every value lies within its range.
std::optional<std::string> bounds_fault(const Configuration& config);
inline bool bounds_valid(const Configuration& config) { return !bounds_fault(config); }

}  // namespace capture::spill

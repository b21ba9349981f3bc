#pragma once
// The admission's wait between attempts: no formula, or an exponential one
// whose jitter and bounds the attempt ladder applies.

#include <cstdint>
#include <optional>

#include <boost/json/value.hpp>

#include "jsonio/reader.h"
#include "jsonio/value_reader.h"

namespace request_policy {

struct Backoff {
  enum class Type : std::uint8_t { none, exponential };
  Type type = Type::none;
  // Set only for the exponential form.
  std::uint64_t base_delay_ms = 0;
  std::uint64_t max_delay_ms = 0;
  double multiplier = 0.0;

  bool operator==(const Backoff&) const = default;
};

// An object with "type" ("none": other keys skipped; "exponential": exactly
// the three numbers, any other key refused), or the type followed by the
// three numbers as an array.
void read_into(jsonio::Reader& r, Backoff& out);

// null gives none.
jsonio::Result<std::optional<Backoff>> optional_backoff(const boost::json::value& value);

}  // namespace request_policy

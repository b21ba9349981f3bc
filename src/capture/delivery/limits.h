#pragma once
// The delivery limits of a capture configuration ("delivery"), their bounds,
// and how each destination's preparation reserve fits into them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jsonio/reader.h"

namespace capture::delivery {

struct Limits {
  std::uint64_t maximum_records = 0;
  std::uint64_t maximum_bytes = 0;
  std::uint64_t maximum_record_bytes = 0;

  bool operator==(const Limits&) const = default;
};

// Strict: exactly the three keys, or the array of the three numbers.
void read_into(jsonio::Reader& r, Limits& out);
jsonio::Result<Limits> parse_limits(std::string_view text);

inline constexpr std::string_view kInvalidBounds = "invalid capture delivery bounds";
inline constexpr std::string_view kBudgetMisfit =
    "capture byte budget must fit destination preparation and one record";
inline constexpr std::string_view kWorkerNotStarted = "cannot start capture delivery worker";

inline constexpr std::uint64_t kMaximumRecords = 4096;
inline constexpr std::uint64_t kMaximumBytes = 268'435'456;
inline constexpr std::uint64_t kMaximumRecordBytes = 16'777'216;

// The first value outside its range, as the rule it breaks (the destination
// fit aside); none when every value lies in its range.
std::optional<std::string> bounds_fault(const Limits& limits);
inline bool bounds_valid(const Limits& limits) { return !bounds_fault(limits); }

// Preparation reserves, with r the largest record in bytes.
constexpr std::uint64_t python_sink_reserve(std::uint64_t r) { return 5 * r + 256; }
constexpr std::uint64_t batch_sink_reserve(std::uint64_t r) { return 5 * r + 10'502'144; }
constexpr std::uint64_t local_store_reserve(std::uint64_t r) { return 2 * r + 1'448; }

// The bytes queued records may hold beside `reserve`; none when the reserve
// and one record of the largest size do not fit.
std::optional<std::uint64_t> queue_budget(const Limits& limits, std::uint64_t reserve);

}  // namespace capture::delivery

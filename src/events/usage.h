#pragma once
// The token usage of one attempt, its non-token meter, how a newer
// observation merges into the running one, and the JSON form of both.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace events {

struct BilledUnits {
  std::string kind;
  std::string variant;
  std::uint64_t quantity_milli = 0;

  bool operator==(const BilledUnits&) const = default;
};

// Every count is optional: absent means the provider did not report it,
// which is not the same as zero.
struct Usage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;
  std::optional<std::uint64_t> cache_creation_1h_input_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<BilledUnits> billed_units;
  // Cache writes were taken out of a cached count that included them; the
  // chat encoders add them back. Never serialised.
  bool cached_includes_writes = false;

  // Folds a newer observation into this running usage: each count keeps the
  // larger known value, the one-hour write count follows the write count it
  // belongs to, and this usage's billed units stay.
  void merge_observed(const Usage& newer);

  // "cached_tokens", "cache_write_tokens", "reasoning_tokens", in this order,
  // each when its count is absent.
  std::vector<std::string_view> unreported_token_details() const;

  bool operator==(const Usage&) const = default;
};

// The six token counts, each an integer or null, in this order:
// "input_tokens", "output_tokens", "cached_input_tokens",
// "cache_creation_input_tokens", "cache_creation_1h_input_tokens",
// "reasoning_tokens".
boost::json::object token_counts_json(const Usage& usage, boost::json::storage_ptr storage = {});

// {"kind","variant","quantity_milli"}
boost::json::object to_json(const BilledUnits& units, boost::json::storage_ptr storage = {});
// null without a usage; otherwise "input_tokens", "output_tokens",
// "cached_input_tokens" (integer or null), the two cache-creation counts
// (only when present), "reasoning_tokens" (integer or null), "billed_units"
// (only when present).
boost::json::value to_json(const std::optional<Usage>& usage);

}  // namespace events

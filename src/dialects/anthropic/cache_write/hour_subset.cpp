/*
 * Finds out how much of a cache-write total was written for one hour. Each count is first held
 * against the total alone, then both together, and only a complete split that adds up exactly
 * yields a number.
 */
#include "dialects/anthropic/cache_write/hour_subset.h"

#include "events/usage/readers.h"

namespace dialects::anthropic::cache_write {

namespace {

constexpr std::string_view kLabel = "Anthropic cache_creation";

errors::Failure exceeds_total() {
  return malformed("Anthropic cache_creation TTL count exceeds total");
}

}  // namespace

Read<std::optional<std::uint64_t>> hour_subset(const boost::json::object& usage,
                                               std::uint64_t total) {
  using Out = std::optional<std::uint64_t>;
  const boost::json::value* split = usage.if_contains("cache_creation");
  // A missing or null split is an ordinary answer of none; any other value that is not an object
  // is refused.
  if (split == nullptr || split->is_null()) return Out();
  if (!split->is_object()) return common::unexpected(malformed("Anthropic cache_creation must be an object"));
  const boost::json::object& counts = split->get_object();
  auto five_minutes = events::usage::count_if_present(counts, "ephemeral_5m_input_tokens", kLabel);
  if (!five_minutes) return common::unexpected(malformed(std::move(five_minutes.error())));
  auto one_hour = events::usage::count_if_present(counts, "ephemeral_1h_input_tokens", kLabel);
  if (!one_hour) return common::unexpected(malformed(std::move(one_hour.error())));

  // With a total of 100, a lone one-hour count of 40 gives none, while 120 is refused.
  if (!*five_minutes) {
    // A one-hour count alone does not show how the total splits.
    if (*one_hour && **one_hour > total) return common::unexpected(exceeds_total());
    return Out();
  }
  if (**five_minutes > total) return common::unexpected(exceeds_total());
  if (!*one_hour) return Out();
  if (**one_hour > total) return common::unexpected(exceeds_total());
  auto sum = events::usage::bounded_ledger_sum(**five_minutes, **one_hour, 0, 2, kLabel);
  if (!sum) return common::unexpected(malformed(std::move(sum.error())));
  // For a total of 100, counts of 60 and 40 pass and give 40; 60 and 30 are refused although each
  // fits alone.
  if (*sum != total) {
    return common::unexpected(malformed("Anthropic cache_creation TTL counts differ from total"));
  }
  // A one-hour count of 0 beside a full five-minute count is returned as 0, not as none.
  return Out(**one_hour);
}

}  // namespace dialects::anthropic::cache_write

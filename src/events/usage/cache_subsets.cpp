/*
 * Checks that cache reads and writes fit the input count, either while reading them from a usage
 * object or on a finished usage. Both paths share one sum check, which takes absent parts as 0 and
 * skips the input bound when the input is unknown. The validator adds reads and writes, so writes
 * counted inside the reads must be taken out before it is called.
 */
#include "events/usage/cache_subsets.h"

#include <string>

namespace events::usage::cache_subsets {

namespace {

// Reads and writes together within the input.
Checked<common::Ok> check_sum(std::uint64_t cached, std::uint64_t writes,
                              std::optional<std::uint64_t> input) {
  // The bounded sum comes first, so a wrapped addition cannot slip under the input.
  auto sum = bounded_ledger_sum(cached, writes, 0, 2, "cache subsets");
  if (!sum) return common::unexpected(std::move(sum).error());
  if (input && *sum > *input) {
    return common::unexpected(std::string("cache read and write tokens exceed total input tokens"));
  }
  return common::Ok{};
}

}  // namespace

Checked<CacheSubsets> cache_subsets(const boost::json::object& usage, std::string_view details_key,
                                    std::optional<std::uint64_t> input, bool writes_within_reads) {
  auto cached = optional_usage_detail(usage, details_key, "cached_tokens", "cached_tokens");
  if (!cached) return common::unexpected(std::move(cached).error());
  auto writes = optional_usage_detail(usage, details_key, "cache_write_tokens", "cache_write_tokens");
  if (!writes) return common::unexpected(std::move(writes).error());
  CacheSubsets out{*cached, *writes};
  std::uint64_t w = out.writes.value_or(0);
  // With input 100, cached 80 and writes 30, a plain sum of 110 would be refused; here only the 80
  // has to fit. Writes larger than the reads cannot lie inside them, so that case falls through to
  // the sum check.
  if (writes_within_reads && out.cached && w <= *out.cached) {
    if (input && *out.cached > *input) {
      return common::unexpected(std::string("cache read tokens exceed total input tokens"));
    }
    return out;
  }
  if (writes_within_reads && !out.cached && w == 0) return out;
  auto ok = check_sum(out.cached.value_or(0), w, input);
  if (!ok) return common::unexpected(std::move(ok).error());
  return out;
}

Checked<common::Ok> validate_cache_subsets(const Usage& usage) {
  if (usage.cache_creation_1h_input_tokens && usage.cache_creation_input_tokens &&
      *usage.cache_creation_1h_input_tokens > *usage.cache_creation_input_tokens) {
    return common::unexpected(std::string("one-hour cache writes exceed total cache writes"));
  }
  return check_sum(usage.cached_input_tokens.value_or(0), usage.cache_creation_input_tokens.value_or(0),
                   usage.input_tokens);
}

}  // namespace events::usage::cache_subsets

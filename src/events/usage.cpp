/*
 * Merges the token counts of successive observations into a running usage and renders usage as
 * JSON. Most counts go through one helper that keeps the larger known value, while the one-hour
 * cache-write count is first decided against the write counts of both sides. For a whole usage
 * there are two JSON forms: one writes all six counts with null for an absent one, the other
 * leaves out absent cache-creation counts and can carry billed units.
 */
#include "events/usage.h"

namespace events {

namespace {

void keep_max(std::optional<std::uint64_t>& running, const std::optional<std::uint64_t>& newer) {
  if (newer && (!running || *newer > *running)) running = newer;
}

boost::json::value count_or_null(const std::optional<std::uint64_t>& count) {
  if (count) return *count;
  return nullptr;
}

}  // namespace

void Usage::merge_observed(const Usage& newer) {
  // The one-hour count belongs to a cache-write count: decide it before the
  // write counts merge.
  const auto& k = newer.cache_creation_input_tokens;
  // This is a reference to the running count, so it must be used before the merge below overwrites
  // that count.
  const auto& s = cache_creation_input_tokens;
  std::optional<std::uint64_t> candidate;
  // The newer write count is the bound when there is one, otherwise the running count. A newer
  // one-hour count of 50 beside 40 newer writes is dropped, even if the running writes are 100.
  if (newer.cache_creation_1h_input_tokens && (k || s) &&
      *newer.cache_creation_1h_input_tokens <= (k ? *k : *s)) {
    candidate = newer.cache_creation_1h_input_tokens;
  }
  if (k && (!s || *k > *s)) {
    // Assigned even when the candidate is empty: running writes of 100 with a one-hour share of
    // 60, met by 150 writes with no share, give 150 and an absent share, because 60 described the
    // smaller total.
    cache_creation_1h_input_tokens = candidate;
  } else if (k && s && *k < *s) {
    // An older, larger write count keeps its own one-hour share.
  } else {
    // Reached when the write counts are equal or the newer one is absent, so both shares belong to
    // the same total and the larger can stand.
    keep_max(cache_creation_1h_input_tokens, candidate);
  }

  keep_max(input_tokens, newer.input_tokens);
  keep_max(output_tokens, newer.output_tokens);
  keep_max(cached_input_tokens, newer.cached_input_tokens);
  keep_max(cache_creation_input_tokens, newer.cache_creation_input_tokens);
  keep_max(reasoning_tokens, newer.reasoning_tokens);
  // Once set, the flag stays set through later merges.
  cached_includes_writes = cached_includes_writes || newer.cached_includes_writes;
}

std::vector<std::string_view> Usage::unreported_token_details() const {
  std::vector<std::string_view> out;
  if (!cached_input_tokens) out.push_back("cached_tokens");
  if (!cache_creation_input_tokens) out.push_back("cache_write_tokens");
  if (!reasoning_tokens) out.push_back("reasoning_tokens");
  return out;
}

boost::json::object token_counts_json(const Usage& usage, boost::json::storage_ptr storage) {
  boost::json::object o(std::move(storage));
  o.reserve(6);
  o["input_tokens"] = count_or_null(usage.input_tokens);
  o["output_tokens"] = count_or_null(usage.output_tokens);
  o["cached_input_tokens"] = count_or_null(usage.cached_input_tokens);
  o["cache_creation_input_tokens"] = count_or_null(usage.cache_creation_input_tokens);
  o["cache_creation_1h_input_tokens"] = count_or_null(usage.cache_creation_1h_input_tokens);
  o["reasoning_tokens"] = count_or_null(usage.reasoning_tokens);
  return o;
}

boost::json::object to_json(const BilledUnits& units, boost::json::storage_ptr storage) {
  boost::json::object o(std::move(storage));
  o["kind"] = units.kind;
  o["variant"] = units.variant;
  o["quantity_milli"] = units.quantity_milli;
  return o;
}

boost::json::value to_json(const std::optional<Usage>& usage) {
  if (!usage) return nullptr;
  boost::json::object o;
  o["input_tokens"] = count_or_null(usage->input_tokens);
  o["output_tokens"] = count_or_null(usage->output_tokens);
  o["cached_input_tokens"] = count_or_null(usage->cached_input_tokens);
  if (usage->cache_creation_input_tokens) {
    o["cache_creation_input_tokens"] = *usage->cache_creation_input_tokens;
  }
  if (usage->cache_creation_1h_input_tokens) {
    o["cache_creation_1h_input_tokens"] = *usage->cache_creation_1h_input_tokens;
  }
  o["reasoning_tokens"] = count_or_null(usage->reasoning_tokens);
  if (usage->billed_units) o["billed_units"] = to_json(*usage->billed_units);
  return o;
}

}  // namespace events

/*
 * Folds a series of OpenAI-shaped usage objects into running state and returns a corrected usage
 * after each one. An update reads and checks the object, merges it into a copy of the running
 * usage, works out whether output already includes reasoning, and then derives the result from
 * that merge. The stored usage stays as reported, while cache writes are subtracted and reasoning
 * is added only in the returned copy. State is written at the very end, so a failed update leaves
 * the accumulator as it was.
 */
#include "events/usage/openai_accumulator.h"

#include <array>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>

#include "events/usage/cache_subsets.h"

namespace events::usage {

namespace {

using Count = std::optional<std::uint64_t>;

constexpr std::string_view kPositiveUnreported = "an unreported token detail cannot contain a positive count";

struct Keys {
  std::string_view input;
  std::string_view output;
  std::string_view input_details;
  std::string_view output_details;
};
constexpr Keys kChatKeys{"prompt_tokens", "completion_tokens", "prompt_tokens_details",
                         "completion_tokens_details"};
constexpr Keys kResponsesKeys{"input_tokens", "output_tokens", "input_tokens_details",
                              "output_tokens_details"};

// The detail names a provider may declare as not reported.
enum Detail { kCached, kWrites, kWrites1h, kReasoning, kDetailCount };
// The order must match Detail, whose values index both this array and the Unreported flags.
constexpr std::array<std::string_view, kDetailCount> kDetailNames = {
    "cached_tokens", "cache_write_tokens", "cache_write_1h_tokens", "reasoning_tokens"};

using Unreported = std::array<bool, kDetailCount>;

// Collects the declared names as flags and refuses a declaration that the same object contradicts.
// Only a missing member gives the empty set; an explicit null fails as not being an array.
Checked<Unreported> read_unreported(const boost::json::object& object, const Keys& keys) {
  Unreported set{};
  const boost::json::value* v = object.if_contains("unreported_token_details");
  if (v == nullptr) return set;
  const boost::json::array* entries = v->if_array();
  if (entries == nullptr) return common::unexpected(std::string("unreported_token_details must be an array"));
  for (const boost::json::value& e : *entries) {
    if (!e.is_string()) {
      return common::unexpected(std::string("unreported_token_details entries must be strings"));
    }
    std::string_view n(e.get_string());
    std::size_t i = 0;
    while (i < kDetailCount && kDetailNames[i] != n) ++i;
    if (i == kDetailCount) {
      return common::unexpected(std::string("unreported_token_details contains an unknown field"));
    }
    if (set[i]) return common::unexpected(std::string("unreported_token_details contains a duplicate field"));
    set[i] = true;
    // Reasoning is a part of the output, the three cache details are parts of the input.
    std::string_view details = i == kReasoning ? keys.output_details : keys.input_details;
    auto count = optional_usage_detail(object, details, n, n);
    if (!count) return common::unexpected(std::move(count).error());
    // A declared detail may still be present as null or 0.
    if (*count && **count > 0) return common::unexpected(std::string(kPositiveUnreported));
  }
  return set;
}

// An absent count on either side is no difference, so an object that leaves a count out does not
// mark it as changed.
bool both_differ(const Count& a, const Count& b) { return a && b && *a != *b; }

Count larger(const Count& a, const Count& b) {
  if (!a) return b;
  if (!b) return a;
  return *a > *b ? a : b;
}

// a + b, or none past 2^64 - 1 (an overflow skips the test that needs it).
Count checked_add(std::uint64_t a, std::uint64_t b) {
  if (b > UINT64_MAX - a) return std::nullopt;
  return a + b;
}

}  // namespace

Checked<Usage> OpenAiUsageAccumulator::update(const boost::json::object& object, bool chat) {
  const Keys& keys = chat ? kChatKeys : kResponsesKeys;

  auto input = count_if_present(object, keys.input, "OpenAI usage");
  if (!input) return common::unexpected(std::move(input).error());
  auto output = count_if_present(object, keys.output, "OpenAI usage");
  if (!output) return common::unexpected(std::move(output).error());
  auto unreported = read_unreported(object, keys);
  if (!unreported) return common::unexpected(std::move(unreported).error());
  auto reasoning = optional_usage_detail(object, keys.output_details, "reasoning_tokens",
                                         "OpenAI reasoning_tokens");
  if (!reasoning) return common::unexpected(std::move(reasoning).error());
  if (chat) {
    auto top = count_if_present(object, "reasoning_tokens", "OpenAI usage");
    if (!top) return common::unexpected(std::move(top).error());
    // The declaration check looks only inside the details object, so the top-level chat count
    // needs its own test.
    if (*top && **top > 0 && (*unreported)[kReasoning]) {
      return common::unexpected(std::string(kPositiveUnreported));
    }
    // The nested count wins; the top-level one only fills a gap.
    if (!*reasoning) *reasoning = *top;
  }
  auto total = count_if_present(object, "total_tokens", "OpenAI usage");
  if (!total) return common::unexpected(std::move(total).error());
  auto subsets = cache_subsets::cache_subsets(object, keys.input_details, *input, cache_writes_within_reads);
  if (!subsets) return common::unexpected(std::move(subsets).error());
  auto hour = optional_usage_detail(object, keys.input_details, "cache_write_1h_tokens",
                                    "cache_write_1h_tokens");
  if (!hour) return common::unexpected(std::move(hour).error());

  // Declared-unreported details count as absent from here on.
  Count cached = (*unreported)[kCached] ? Count() : subsets->cached;
  Count writes = (*unreported)[kWrites] ? Count() : subsets->writes;
  Count hour_count = (*unreported)[kWrites1h] ? Count() : *hour;
  Count reasoning_count = (*unreported)[kReasoning] ? Count() : *reasoning;

  // A one-hour count may arrive before its write total. If 30 comes first it waits as pending;
  // when a later object reports 50 writes, the 30 is checked against 50, joins the observation and
  // stops being pending.
  Count chosen_hour = larger(hour_count, pending_cache_write_1h);
  Count known_writes = writes ? writes : usage.cache_creation_input_tokens;
  if (chosen_hour && known_writes && *chosen_hour > *known_writes) {
    return common::unexpected(std::string("one-hour cache writes exceed total cache writes"));
  }

  // Compared with the running values before the merge. A lower count is a change too, although the
  // merge would keep the larger one.
  bool input_changed_now = both_differ(usage.input_tokens, *input);
  bool counts_changed_now = input_changed_now || both_differ(usage.output_tokens, *output) ||
                            both_differ(usage.reasoning_tokens, reasoning_count) ||
                            both_differ(total_tokens, *total);
  // Both flags are sticky: later objects that agree again do not clear them.
  bool new_input_changed = input_changed || input_changed_now;
  bool new_counts_changed = counts_changed || counts_changed_now;
  Count new_total = total_tokens ? total_tokens : *total;
  // After a change, the first total no longer matches the merged counts, so it must not take part
  // in the mode test below.
  if (new_counts_changed) new_total.reset();
  Count new_pending = known_writes ? Count() : chosen_hour;

  Usage observation;
  observation.input_tokens = *input;
  observation.output_tokens = *output;
  observation.cached_input_tokens = cached;
  observation.cache_creation_input_tokens = writes;
  // The share is passed on only with a known write total, since the merge would otherwise drop it;
  // until then it lives in the pending field.
  observation.cache_creation_1h_input_tokens = known_writes ? chosen_hour : Count();
  observation.reasoning_tokens = reasoning_count;
  Usage merged = usage;
  merged.merge_observed(observation);

  ReasoningMode mode = reasoning_mode;
  bool settled = reasoning_mode_settled;
  // A settled mode is never tested again.
  if (!settled) {
    // This object's input, or the earlier one while it never changed.
    const Count& known_input = *input || new_input_changed ? *input : usage.input_tokens;
    // Zero reasoning is excluded because both sums would then be equal and prove nothing. When
    // this object lacks an input and the input has changed before, no input is known and the test
    // is skipped.
    if (*output && reasoning_count && *reasoning_count != 0 && known_input.has_value() && *total) {
      // With input 100, output 50 and reasoning 20, a total of 150 means reasoning is included and
      // 170 means it is excluded. Any other total settles nothing.
      Count io = checked_add(known_input.value(), **output);
      if (io && *io == **total) {
        mode = ReasoningMode::included;
        settled = true;
      } else if (io) {
        Count with_reasoning = checked_add(*io, *reasoning_count);
        if (with_reasoning && *with_reasoning == **total) {
          mode = ReasoningMode::excluded;
          settled = true;
        }
      }
    }
    // The fallback tries the same sums on counts gathered from several objects. Its answer is
    // provisional: it is not marked as settled and is worked out anew on each update. Once counts
    // have changed, the mode held so far is kept instead.
    if (!settled && !new_counts_changed) {
      mode = ReasoningMode::undetermined;
      if (merged.input_tokens && merged.output_tokens && merged.reasoning_tokens &&
          *merged.reasoning_tokens != 0 && new_total) {
        Count io = checked_add(*merged.input_tokens, *merged.output_tokens);
        Count with_reasoning = io ? checked_add(*io, *merged.reasoning_tokens) : Count();
        if (io && *io == *new_total) {
          mode = ReasoningMode::included;
        } else if (with_reasoning && *with_reasoning == *new_total) {
          mode = ReasoningMode::excluded;
        }
      }
    }
  }

  Usage result = merged;
  // Cached 80 with writes 30 becomes cached 50 in the result. The subtraction must not reach
  // merged: if the next object left out the cached count, the stored 50 would be reduced again to
  // 20.
  if (cache_writes_within_reads && result.cache_creation_input_tokens &&
      *result.cache_creation_input_tokens != 0 && result.cached_input_tokens &&
      *result.cached_input_tokens >= *result.cache_creation_input_tokens) {
    *result.cached_input_tokens -= *result.cache_creation_input_tokens;
    result.cached_includes_writes = true;
  }
  // Checked after the subtraction, because the validator adds reads and writes: 50 and 30 give
  // back the 80 that was reported.
  auto valid = cache_subsets::validate_cache_subsets(result);
  if (!valid) return common::unexpected(std::move(valid).error());
  if (result.output_tokens) {
    // With output 50, reasoning 20 and mode excluded, the result has output 70, while the stored
    // output stays 50 for later comparisons with totals.
    auto folded = fold_openai_shaped_reasoning(*result.output_tokens, result.reasoning_tokens, mode);
    if (!folded) return common::unexpected(std::move(folded).error());
    result.output_tokens = *folded;
  }

  // Every error return lies above this point. A new check that can fail belongs there too, or a
  // refused object would leave the state half updated.
  usage = std::move(merged);
  total_tokens = new_total;
  pending_cache_write_1h = new_pending;
  input_changed = new_input_changed;
  counts_changed = new_counts_changed;
  reasoning_mode = mode;
  reasoning_mode_settled = settled;
  return result;
}

// Without a usage member the answer is none rather than the running usage, and the state is not
// touched.
Checked<std::optional<Usage>> OpenAiUsageAccumulator::update_responses(const boost::json::value* value) {
  if (value == nullptr || value->is_null()) return std::optional<Usage>();
  const boost::json::object* object = value->if_object();
  if (object == nullptr) return common::unexpected(std::string("OpenAI usage must be an object"));
  auto u = update(*object, false);
  if (!u) return common::unexpected(std::move(u).error());
  return std::optional<Usage>(std::move(*u));
}

}  // namespace events::usage

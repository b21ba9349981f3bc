// Gemini usage metadata: running maxima of the prompt, candidate and thought
// counts, cached-content counts placed under the prompt count once it has
// caught up, and the attempt's usage written from them.

#include "dialects/normalizer.h"
#include "events/usage/readers.h"

namespace dialects {

namespace {

// Absent or null counts as 0; present must be a count.
Read<std::uint64_t> gemini_count(const boost::json::object& metadata, std::string_view key,
                                 std::string_view label) {
  const boost::json::value* v = metadata.if_contains(key);
  if (v == nullptr || v->is_null()) return std::uint64_t{0};
  if (auto n = events::usage::as_count(*v)) return *n;
  return common::unexpected(malformed(std::string(label) + " must be a non-negative integer"));
}

// Tells an absent or null count from a reported 0, which gemini_count both returns as 0.
bool present(const boost::json::object& metadata, std::string_view key) {
  const boost::json::value* v = metadata.if_contains(key);
  return v != nullptr && !v->is_null();
}

}  // namespace

// Folds one usage object into the running state and rewrites usage_ from it. All counts are read
// and all limits checked before the state changes, so a failing frame leaves it as it was.
Status Normalizer::observe_gemini_usage(const boost::json::value& value) {
  if (!value.is_object()) return common::unexpected(malformed("Gemini usageMetadata must be an object"));
  const boost::json::object& metadata = value.get_object();
  auto thoughts = gemini_count(metadata, "thoughtsTokenCount", "Gemini thoughtsTokenCount");
  if (!thoughts) return common::unexpected(std::move(thoughts.error()));
  auto candidates = gemini_count(metadata, "candidatesTokenCount", "Gemini candidatesTokenCount");
  if (!candidates) return common::unexpected(std::move(candidates.error()));
  auto prompt = gemini_count(metadata, "promptTokenCount", "Gemini promptTokenCount");
  if (!prompt) return common::unexpected(std::move(prompt.error()));
  auto cached = gemini_count(metadata, "cachedContentTokenCount", "Gemini cachedContentTokenCount");
  if (!cached) return common::unexpected(std::move(cached.error()));
  if (*thoughts + *candidates > events::usage::kMaxCount) {
    return common::unexpected(malformed("Gemini output token total overflows a persistable count"));
  }
  const bool prompt_present = present(metadata, "promptTokenCount");
  const bool candidates_present = present(metadata, "candidatesTokenCount");

  gemini::usage::StreamState& s = gemini_usage_;
  // A cached count ahead of this frame's own prompt count waits until the
  // prompt count catches up.
  if (prompt_present && *cached > *prompt) {
    // This path leaves the maxima and usage_ alone. With prompt 100 and cached 120, 120 waits; a
    // later prompt of 150 lets it in. The floor is 0 because no prompt count is raised here, so
    // the limit covers the whole set.
    auto admitted = s.reserve_pending_cache(*cached, 0);
    if (!admitted) return admitted;
    s.pending_cached.insert(*cached);
    return common::Ok{};
  }

  const std::uint64_t prompt_max = std::max(s.prompt_max, *prompt);
  const std::uint64_t candidates_max =
      candidates_present ? std::max(s.candidates_max, *candidates) : s.candidates_max;
  const std::uint64_t thoughts_max = s.thoughts_seen ? std::max(s.thoughts_max, *thoughts) : *thoughts;
  // The two maxima can come from different frames, so their sum needs its own check: candidates 10
  // and thoughts 2, then 8 and 5, give 10 + 5 = 15.
  auto output = events::usage::bounded_ledger_sum(candidates_max, thoughts_max, 0, 2, "Gemini output");
  if (!output) return common::unexpected(malformed(std::move(output.error())));
  // The new prompt maximum is the floor because pending counts up to it are about to leave the set
  // in the loop below.
  auto admitted = s.reserve_pending_cache(*cached, prompt_max);
  if (!admitted) return admitted;
  s.prompt_max = prompt_max;
  s.candidates_max = candidates_max;
  s.thoughts_max = thoughts_max;
  s.thoughts_seen = true;

  // The set is ordered, so the loop can stop at the first count that is still too large: with 80,
  // 120 and 200 pending and a prompt of 150, 120 is resolved and 200 stays.
  while (!s.pending_cached.empty() && *s.pending_cached.begin() <= s.prompt_max) {
    s.resolved_cached = std::max(s.resolved_cached, *s.pending_cached.begin());
    s.pending_cached.erase(s.pending_cached.begin());
  }
  // Reached with a larger cached count only when this frame has no prompt count of its own.
  if (*cached > s.prompt_max) {
    s.pending_cached.insert(*cached);
  } else {
    s.resolved_cached = std::max(s.resolved_cached, *cached);
  }
  // With no prompt count yet, usage would show zero input beside a waiting cached count, so none
  // is written; the maxima are already stored.
  if (s.prompt_max == 0 && !s.pending_cached.empty()) return common::Ok{};

  events::Usage usage;
  // Splits the cached count into writes and reads. With 100 resolved and 30 written, 30 are writes
  // and 70 reads; a written count of 150 is cut to 100, so the subtraction below cannot wrap.
  const std::uint64_t write_part =
      s.explicit_cache_write ? std::min(s.resolved_cached, s.explicit_cache_write_count) : 0;
  usage.input_tokens = s.prompt_max;
  usage.output_tokens = *output;
  usage.cached_input_tokens = s.resolved_cached - write_part;
  if (s.explicit_cache_write) {
    usage.cache_creation_input_tokens = write_part;
    usage.cache_creation_1h_input_tokens = 0;
  }
  // Thought tokens are also part of output_tokens, so the two must not be added together.
  usage.reasoning_tokens = s.thoughts_max;
  usage.cached_includes_writes = s.explicit_cache_write;
  usage_ = std::move(usage);
  return common::Ok{};
}

}  // namespace dialects

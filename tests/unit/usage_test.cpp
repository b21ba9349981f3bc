/*
 * Checks how a Usage record takes in a newer observation, names the counts nobody reported and is
 * written as JSON. Merging changes the running record in place, and the one-hour cache count is
 * settled together with the cache write count it belongs to. Throughout, an unset count is kept
 * apart from a reported zero.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "events/usage.h"
#include "jsonio/compact_json.h"

namespace {

using events::Usage;
using Count = std::optional<std::uint64_t>;

// Sets only the two cache write counts, total first and one-hour share second, so a merge of two
// such records shows their rule alone.
Usage writes(Count cache_writes, Count hour) {
  Usage u;
  u.cache_creation_input_tokens = cache_writes;
  u.cache_creation_1h_input_tokens = hour;
  return u;
}

TEST(UsageMerge, CountersKeepTheLargerKnownValue) {
  Usage running;
  running.input_tokens = 10;
  running.output_tokens = 7;
  running.billed_units = events::BilledUnits{"k", "v", 5};
  Usage newer;
  newer.input_tokens = 8;
  newer.output_tokens = 9;
  newer.reasoning_tokens = 0;
  newer.cached_input_tokens = 2;
  newer.billed_units = events::BilledUnits{"other", "w", 1};
  newer.cached_includes_writes = true;
  running.merge_observed(newer);
  EXPECT_EQ(running.input_tokens, 10u);
  EXPECT_EQ(running.output_tokens, 9u);
  // A reported 0 replaces an unset count, so zero is a known value and not a gap.
  EXPECT_EQ(running.reasoning_tokens, 0u);
  EXPECT_EQ(running.cached_input_tokens, 2u);
  // The running units stay whole; kind, variant and quantity are not mixed from the two sides.
  EXPECT_EQ(running.billed_units, (events::BilledUnits{"k", "v", 5}));
  EXPECT_TRUE(running.cached_includes_writes);

  Usage empty;
  empty.merge_observed(Usage{});
  EXPECT_EQ(empty, Usage{});
}

// The one-hour count is a share of one particular write total, so taking the larger of each on its
// own would be wrong: 30 with 5 and 20 with 9 would become 30 with 9, a pair nobody reported.
TEST(UsageMerge, OneHourCountFollowsTheCacheWriteCount) {
  struct Case {
    Usage running, newer;
    Count writes, hour;
  };
  const std::vector<Case> cases = {
      // Newer writes grew: the newer one-hour count replaces, even by none.
      {writes(10, 5), writes(20, std::nullopt), 20, std::nullopt},
      {writes(10, 5), writes(20, 3), 20, 3},
      {writes(std::nullopt, std::nullopt), writes(20, 8), 20, 8},
      // A one-hour count above its write count is no candidate.
      {writes(10, 5), writes(20, 21), 20, std::nullopt},
      // Older writes were larger: the running one-hour count stays.
      {writes(30, 5), writes(20, 9), 30, 5},
      // Equal writes: the larger one-hour count.
      {writes(20, 5), writes(20, 9), 20, 9},
      {writes(20, 9), writes(20, 5), 20, 9},
      // Newer writes unknown: checked against the running writes.
      {writes(20, 5), writes(std::nullopt, 9), 20, 9},
      {writes(20, 5), writes(std::nullopt, 21), 20, 5},
      // No write count anywhere: no candidate.
      {writes(std::nullopt, std::nullopt), writes(std::nullopt, 4), std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Usage u = cases[i].running;
    u.merge_observed(cases[i].newer);
    // The row index is printed because the rows have no names.
    EXPECT_EQ(u.cache_creation_input_tokens, cases[i].writes) << i;
    EXPECT_EQ(u.cache_creation_1h_input_tokens, cases[i].hour) << i;
  }
}

TEST(Usage, UnreportedTokenDetailsNameAbsentCounts) {
  Usage u;
  EXPECT_EQ(u.unreported_token_details(),
            (std::vector<std::string_view>{"cached_tokens", "cache_write_tokens", "reasoning_tokens"}));
  // Zero counts as reported, so the name drops out of the list. The one-hour count is unset
  // throughout and is not named.
  u.cached_input_tokens = 0;
  u.reasoning_tokens = 1;
  EXPECT_EQ(u.unreported_token_details(), (std::vector<std::string_view>{"cache_write_tokens"}));
  u.cache_creation_input_tokens = 0;
  EXPECT_TRUE(u.unreported_token_details().empty());
}

TEST(Usage, JsonFormKeepsItsOwnOrder) {
  EXPECT_EQ(jsonio::compact_json(events::to_json(std::optional<Usage>())), "null");
  Usage u;
  u.output_tokens = 3;
  // These four members are written even when unset, as null. The cache creation counts and billed
  // units appear only once they are set.
  EXPECT_EQ(jsonio::compact_json(events::to_json(u)),
            R"({"input_tokens":null,"output_tokens":3,"cached_input_tokens":null,"reasoning_tokens":null})");
  u.input_tokens = 10;
  u.cached_input_tokens = 1;
  u.cache_creation_input_tokens = 4;
  u.cache_creation_1h_input_tokens = 0;
  u.reasoning_tokens = 2;
  u.billed_units = events::BilledUnits{"search", "web", 2500};
  u.cached_includes_writes = true;
  // A one-hour count of 0 is written because it is set. The cached_includes_writes flag is true
  // here but has no member in the JSON.
  EXPECT_EQ(jsonio::compact_json(events::to_json(u)),
            R"({"input_tokens":10,"output_tokens":3,"cached_input_tokens":1,"cache_creation_input_tokens":4,"cache_creation_1h_input_tokens":0,"reasoning_tokens":2,"billed_units":{"kind":"search","variant":"web","quantity_milli":2500}})");
}

}  // namespace

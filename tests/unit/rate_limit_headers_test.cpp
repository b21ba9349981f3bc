/*
 * Checks that known rate limit headers are picked out of a response and returned as a JSON object
 * in a fixed order. One form takes a list of headers and the other asks a lookup function for each
 * name, so a caller can keep its own header type.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "jsonio/compact_json.h"
#include "rate_limit_headers/harvest.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Turns a missing result into "none", so it cannot be confused with an object.
std::string harvest(const Headers& h) {
  auto r = rate_limit_headers::harvest_rate_limit_headers(h);
  return r ? jsonio::compact_json(boost::json::value(*r)) : "none";
}

TEST(RateLimitHeaders, HarvestsKnownHeadersInFixedOrder) {
  EXPECT_EQ(harvest({}), "none");
  EXPECT_EQ(harvest({{"content-type", "application/json"}}), "none");
  // Names match in any case, the first of two equal names wins, so 7 beats 9, and a tab within a
  // value is kept.
  EXPECT_EQ(harvest({{"X-RateLimit-Remaining-Tokens", "10"},
                     {"content-type", "application/json"},
                     {"Retry-After", "7"},
                     {"retry-after", "9"},
                     {"anthropic-ratelimit-unified-7d-status", "allowed\twarning"}}),
            R"({"retry-after":"7","x-ratelimit-remaining-tokens":"10","anthropic-ratelimit-unified-7d-status":"allowed\twarning"})");
  // A value with a byte outside visible ASCII is skipped; the others stay.
  EXPECT_EQ(harvest({{"retry-after", "7\xC2\xA0"}, {"x-ratelimit-limit-requests", "100"}}),
            R"({"x-ratelimit-limit-requests":"100"})");
  // A line break drops the value, but an empty value is kept.
  EXPECT_EQ(harvest({{"retry-after", "7\n"}}), "none");
  EXPECT_EQ(harvest({{"retry-after", ""}}), R"({"retry-after":""})");
}

TEST(RateLimitHeaders, LooksUpTheFirstValueThroughTheCaller) {
  std::vector<std::string> asked;
  auto r = rate_limit_headers::harvest_rate_limit_headers([&](std::string_view name) -> std::optional<std::string_view> {
    asked.emplace_back(name);
    if (name == "x-codex-primary-used-percent") return std::string_view("42");
    return std::nullopt;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(jsonio::compact_json(boost::json::value(*r)), R"({"x-codex-primary-used-percent":"42"})");
  // All 23 names are asked for in lower case, even after one is found.
  ASSERT_EQ(asked.size(), 23u);
  EXPECT_EQ(asked.front(), "retry-after");
  EXPECT_EQ(asked.back(), "anthropic-ratelimit-unified-7d-status");
}

}  // namespace

/*
 * Checks how provider usage JSON becomes token counts, from single-member readers up to rules that
 * relate several counts. Most tests pass a small document through obj(), hand the object to a
 * reader and compare the value or the exact error text; the sum and folding tests pass numbers
 * directly. A successful read can still hold an empty Count, so an unreported count, a reported
 * zero and a failure stay three different outcomes. The last two tests cover cache reads and
 * writes, first read from JSON and then on a filled Usage. The tests share only constants and
 * helpers, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "events/usage/cache_subsets.h"
#include "events/usage/readers.h"
#include "jsonio/reader.h"

namespace {

namespace u = events::usage;
using Count = std::optional<std::uint64_t>;

// A bad fixture is reported without stopping the test, and an empty object is returned in its
// place. Later checks then see missing members, so look at the failure that prints the text first.
// The short-circuit keeps v from being dereferenced when parsing failed.
boost::json::object obj(std::string_view text) {
  auto v = jsonio::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : boost::json::object();
}

// The table below pairs this with 9223372036854775807, the largest signed 64-bit value. Counts are
// unsigned, so kMax + 1 can be formed without wrapping and used as the first value out of range.
constexpr std::uint64_t kMax = u::kMaxCount;

TEST(UsageReaders, CountIfPresentAcceptsOnlyPersistableIntegers) {
  struct Case {
    const char* doc;
    // Two optionals are nested here. Count() means the read succeeds and finds no count, while an
    // outer nullopt means it fails; swapping them would turn an absent member into an expected
    // error.
    std::optional<Count> want;  // nullopt = error
  };
  // The type of the JSON number matters as well as its value: 1.0 is whole but still refused. The
  // two long numbers sit on either side of the limit, the first accepted and the next one refused.
  const std::vector<Case> cases = {
      {R"({})", Count()},
      {R"({"prompt_tokens":null})", Count()},
      {R"({"prompt_tokens":0})", Count(0)},
      {R"({"prompt_tokens":9223372036854775807})", Count(kMax)},
      {R"({"prompt_tokens":9223372036854775808})", std::nullopt},
      {R"({"prompt_tokens":1.0})", std::nullopt},
      {R"({"prompt_tokens":-1})", std::nullopt},
      {R"({"prompt_tokens":"3"})", std::nullopt},
      {R"({"prompt_tokens":true})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = u::count_if_present(obj(c.doc), "prompt_tokens", "OpenAI usage");
    if (c.want) {
      ASSERT_TRUE(r) << c.doc;
      EXPECT_EQ(*r, *c.want) << c.doc;
    } else {
      // Must be an ASSERT, because the next line reads error(), which only a failed result holds.
      ASSERT_FALSE(r) << c.doc;
      EXPECT_EQ(r.error(), "OpenAI usage.prompt_tokens must be a non-negative integer");
    }
  }
  // Values built in memory may hold unsigned numbers above the range.
  boost::json::object big{{"n", std::uint64_t{kMax} + 1}};
  EXPECT_FALSE(u::count_if_present(big, "n", "L"));
}

TEST(UsageReaders, RequiredMembersAndCountOrZero) {
  // The second argument is only the label for the error text; the reader finds the "index" member
  // without being given a key.
  EXPECT_EQ(*u::require_u64(obj(R"({"index":4})"), "tool index"), 4u);
  // Unlike count_if_present, a missing or null member is an error here, with the same message as a
  // negative or fractional one.
  for (const char* doc : {R"({})", R"({"index":null})", R"({"index":-1})", R"({"index":2.5})"}) {
    auto r = u::require_u64(obj(doc), "OpenAI-compatible tool index");
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error(), "OpenAI-compatible tool index must be a non-negative integer");
  }
  // Missing and null both become 0, but a value of the wrong type still fails, so a malformed
  // count is not mistaken for zero.
  EXPECT_EQ(*u::count_or_zero(obj(R"({})")), 0u);
  EXPECT_EQ(*u::count_or_zero(obj(R"({"cache_read_input_tokens":null})")), 0u);
  EXPECT_EQ(*u::count_or_zero(obj(R"({"cache_read_input_tokens":12})")), 12u);
  EXPECT_EQ(u::count_or_zero(obj(R"({"cache_read_input_tokens":"12"})")).error(),
            "Anthropic cache_read_input_tokens must be a non-negative integer");
  EXPECT_EQ(*u::require_string(obj(R"({"id":"x"})"), "id", "tool id"), "x");
  // A number and a missing member give the same message, so callers cannot tell the two apart from
  // the text.
  EXPECT_EQ(u::require_string(obj(R"({"id":1})"), "id", "tool id").error(), "tool id must be text");
  EXPECT_EQ(u::require_string(obj(R"({})"), "id", "tool id").error(), "tool id must be text");
}

TEST(UsageReaders, BoundedLedgerSumStaysPersistable) {
  // The fourth argument is how many of the three terms count, and the label opens the error text.
  // The limit itself is still allowed: kMax + 0 passes and kMax + 1 fails.
  EXPECT_EQ(*u::bounded_ledger_sum(kMax, 0, 0, 2, "X"), kMax);
  EXPECT_EQ(u::bounded_ledger_sum(kMax, 1, 0, 2, "Gemini output").error(),
            "Gemini output token total overflows a persistable count");
  EXPECT_EQ(*u::bounded_ledger_sum(1, 2, 3, 3, "X"), 6u);
  EXPECT_EQ(*u::bounded_ledger_sum(1, 2, UINT64_MAX, 2, "X"), 3u);  // third term ignored
  // The first two terms reach exactly kMax and pass, so only the check after the third term can
  // catch this one.
  EXPECT_FALSE(u::bounded_ledger_sum(kMax - 1, 1, 1, 3, "X"));
  EXPECT_FALSE(u::bounded_ledger_sum(UINT64_MAX, UINT64_MAX, 0, 2, "X"));
}

TEST(UsageReaders, OptionalUsageDetail) {
  auto read = [](const char* doc) {
    return u::optional_usage_detail(obj(doc), "prompt_tokens_details", "cached_tokens", "cached_tokens");
  };
  // Four shapes mean "not reported": no details member, null details, empty details, and a null
  // count inside them. Details of another type, such as an array, are an error.
  EXPECT_EQ(*read(R"({})"), Count());
  EXPECT_EQ(*read(R"({"prompt_tokens_details":null})"), Count());
  EXPECT_EQ(*read(R"({"prompt_tokens_details":{}})"), Count());
  EXPECT_EQ(*read(R"({"prompt_tokens_details":{"cached_tokens":null}})"), Count());
  EXPECT_EQ(*read(R"({"prompt_tokens_details":{"cached_tokens":5}})"), Count(5));
  EXPECT_EQ(read(R"({"prompt_tokens_details":[]})").error(), "cached_tokens details must be an object");
  EXPECT_EQ(read(R"({"prompt_tokens_details":{"cached_tokens":-5}})").error(),
            "cached_tokens must be a non-negative integer");
}

TEST(UsageReaders, BedrockCacheHourSubset) {
  const char* mixed = R"({"cacheDetails":[{"ttl":"1h","inputTokens":7},{"ttl":"5m","inputTokens":3}]})";
  // The entries add up to 7 + 3 = 10. Only when that equals the write total is the one-hour share
  // of 7 known.
  EXPECT_EQ(*u::bedrock_cache_hour_subset(obj(mixed), 10), Count(7));
  // With a total of 12, two tokens have no entry and might be one-hour writes, so the share is
  // unknown rather than 7.
  EXPECT_EQ(*u::bedrock_cache_hour_subset(obj(mixed), 12), Count());
  EXPECT_EQ(u::bedrock_cache_hour_subset(obj(mixed), 9).error(),
            "Bedrock cacheDetails TTL counts exceed cacheWriteInputTokens");
  // A total of zero gives "unknown" even though the entries add up to 10, so the "exceed" error
  // does not apply here.
  EXPECT_EQ(*u::bedrock_cache_hour_subset(obj(mixed), 0), Count());
  EXPECT_EQ(*u::bedrock_cache_hour_subset(obj(R"({"cacheDetails":[]})"), 5), Count());
  EXPECT_EQ(*u::bedrock_cache_hour_subset(obj(R"({})"), 5), Count());
  EXPECT_EQ(*u::bedrock_cache_hour_subset(obj(R"({"cacheDetails":null})"), 5), Count());
  // An unknown ttl makes the split unknown but its count is still checked.
  EXPECT_EQ(*u::bedrock_cache_hour_subset(
                obj(R"({"cacheDetails":[{"ttl":"1h","inputTokens":7},{"ttl":"1d","inputTokens":3}]})"), 7),
            Count());
  // An entry without a ttl is handled like one with an unknown ttl. The counts 7 + 3 pass the
  // total of 7, yet the answer is "unknown" and not an error.
  EXPECT_EQ(*u::bedrock_cache_hour_subset(
                obj(R"({"cacheDetails":[{"ttl":"1h","inputTokens":7},{"inputTokens":3}]})"), 7),
            Count());

  struct Bad {
    const char* doc;
    const char* message;
  };
  // The last two rows overflow once within a single ttl and once across two, so the sum over all
  // entries is bounded too. Both exceed the total of 10 as well, yet the overflow message is the
  // one expected. The 1d row shows that a count is validated even when its ttl is unknown.
  const std::vector<Bad> bad = {
      {R"({"cacheDetails":{}})", "Bedrock cacheDetails must be an array"},
      {R"({"cacheDetails":[1]})", "Bedrock cacheDetails entry must be an object"},
      {R"({"cacheDetails":[{"ttl":"1h"}]})", "Bedrock cacheDetails inputTokens must be a non-negative integer"},
      {R"({"cacheDetails":[{"ttl":"1d","inputTokens":-1}]})",
       "Bedrock cacheDetails inputTokens must be a non-negative integer"},
      {R"({"cacheDetails":[{"ttl":"1h","inputTokens":9223372036854775807},{"ttl":"1h","inputTokens":1}]})",
       "Bedrock cacheDetails token total overflows a persistable count"},
      {R"({"cacheDetails":[{"ttl":"1h","inputTokens":9223372036854775807},{"ttl":"5m","inputTokens":1}]})",
       "Bedrock cacheDetails token total overflows a persistable count"},
  };
  for (const Bad& b : bad) {
    auto r = u::bedrock_cache_hour_subset(obj(b.doc), 10);
    ASSERT_FALSE(r) << b.doc;
    EXPECT_EQ(r.error(), b.message);
  }
}

TEST(UsageReaders, FoldOpenAiShapedReasoning) {
  using M = u::ReasoningMode;
  struct Case {
    std::uint64_t output;
    Count reasoning;
    M mode;
    std::uint64_t want;
  };
  // Excluded reasoning is added, 5 + 3 = 8, and included reasoning leaves the output at 5. When
  // the mode is undetermined the sizes decide: 3 reasoning tokens cannot be part of 2 output
  // tokens, so they are added to give 5, while 2 can be part of 3, which stays 3.
  const std::vector<Case> cases = {
      {5, 3, M::included, 5},   {5, 3, M::excluded, 8},     {5, 0, M::excluded, 5},
      {2, 3, M::undetermined, 5}, {3, 2, M::undetermined, 3}, {5, Count(), M::excluded, 5},
  };
  for (const Case& c : cases) EXPECT_EQ(*u::fold_openai_shaped_reasoning(c.output, c.reasoning, c.mode), c.want);
  EXPECT_EQ(u::fold_openai_shaped_reasoning(kMax, 1, M::excluded).error(),
            "OpenAI output token total overflows a persistable count");
}

TEST(CacheSubsets, ReadsAndChecksAgainstTheInput) {
  namespace cs = u::cache_subsets;
  // Wraps the fragment as the value of "d", so a row can also supply something that is no object,
  // such as 7. An empty input means the total is unknown.
  auto run = [](const char* details, Count input, bool within) {
    std::string doc = std::string(R"({"d":)") + details + "}";
    return cs::cache_subsets(obj(doc), "d", input, within);
  };
  struct Case {
    const char* details;
    Count input;
    bool within;
    const char* error;  // nullptr = ok
  };
  // Without the within flag reads and writes are added: 60 + 40 fits 100 and 61 + 40 does not.
  // With it, 20 reads cannot contain 90 writes, so the sum of 110 is checked and fails. An unknown
  // input skips the comparison, but the overflow check still runs.
  const std::vector<Case> cases = {
      {R"({"cached_tokens":60,"cache_write_tokens":40})", 100, false, nullptr},
      {R"({"cached_tokens":61,"cache_write_tokens":40})", 100, false, "cache read and write tokens exceed total input tokens"},
      {R"({"cached_tokens":61,"cache_write_tokens":40})", Count(), false, nullptr},
      // Writes inside reads: only the reads must fit.
      {R"({"cached_tokens":100,"cache_write_tokens":30})", 100, true, nullptr},
      {R"({"cached_tokens":101,"cache_write_tokens":30})", 100, true, "cache read tokens exceed total input tokens"},
      // Writes above the reads are checked as a sum.
      {R"({"cached_tokens":20,"cache_write_tokens":90})", 100, true, "cache read and write tokens exceed total input tokens"},
      {R"({"cache_write_tokens":101})", 100, true, "cache read and write tokens exceed total input tokens"},
      {R"({"cache_write_tokens":0})", 0, true, nullptr},
      {R"({"cached_tokens":9223372036854775807,"cache_write_tokens":1})", Count(), false,
       "cache subsets token total overflows a persistable count"},
      {R"({"cached_tokens":"x"})", 100, false, "cached_tokens must be a non-negative integer"},
      {R"({"cache_write_tokens":-1})", 100, false, "cache_write_tokens must be a non-negative integer"},
      {R"(7)", 100, false, "cached_tokens details must be an object"},
  };
  for (const Case& c : cases) {
    auto r = run(c.details, c.input, c.within);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.details << " " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.details;
      EXPECT_EQ(r.error(), c.error) << c.details;
    }
  }
  auto exact = run(R"({"cached_tokens":7})", 10, false);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->cached, Count(7));
  // Writes that were not reported stay unknown instead of turning into 0.
  EXPECT_EQ(exact->writes, Count());
}

TEST(CacheSubsets, ValidateUsage) {
  namespace cs = u::cache_subsets;
  // Sits exactly on both limits: 4 + 6 equals the input of 10, and all 6 writes are one-hour
  // writes. The copies below each push one count over by one.
  events::Usage ok;
  ok.input_tokens = 10;
  ok.cached_input_tokens = 4;
  ok.cache_creation_input_tokens = 6;
  ok.cache_creation_1h_input_tokens = 6;
  EXPECT_TRUE(cs::validate_cache_subsets(ok));
  events::Usage hour = ok;
  hour.cache_creation_1h_input_tokens = 7;
  EXPECT_EQ(cs::validate_cache_subsets(hour).error(), "one-hour cache writes exceed total cache writes");
  events::Usage over = ok;
  over.cached_input_tokens = 5;
  EXPECT_EQ(cs::validate_cache_subsets(over).error(), "cache read and write tokens exceed total input tokens");
  // No input is set, so the sum itself has to fail, without a total to compare it with.
  events::Usage huge;
  huge.cached_input_tokens = kMax;
  huge.cache_creation_input_tokens = kMax;
  EXPECT_EQ(cs::validate_cache_subsets(huge).error(), "cache subsets token total overflows a persistable count");
  EXPECT_TRUE(cs::validate_cache_subsets(events::Usage{}));
}

}  // namespace

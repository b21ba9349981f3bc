/*
 * Exercises the accumulator that merges OpenAI usage objects into running token counts, and the
 * observer that reduces a series of service tier values to one state. The accumulator tests feed
 * JSON objects to update with a flag, true for chat-style usage and false for the responses style,
 * then check both the returned usage and the accumulator's own fields. The two can differ:
 * returned counts are adjusted for reasoning and cache overlap, while stored counts stay as
 * reported. State carries over between calls on one accumulator, so in the multi-call tests the
 * order of updates matters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "events/usage/openai_accumulator.h"
#include "jsonio/reader.h"
#include "service_tier/observation.h"

namespace {

using events::usage::OpenAiUsageAccumulator;
using events::usage::ReasoningMode;
using Count = std::optional<std::uint64_t>;

// Bad input records a test failure with its text but still yields an empty object, so the caller
// can go on without touching an empty parse result. EXPECT is needed because the ASSERT macros
// only work in functions returning void.
boost::json::object obj(std::string_view text) {
  auto v = jsonio::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : boost::json::object();
}

TEST(OpenAiUsage, TotalsSettleTheReasoningMode) {
  OpenAiUsageAccumulator included;
  // 10 + 5 already equals the total of 15, so the 3 reasoning tokens must lie inside the 5 output
  // tokens and nothing is added.
  auto a = included.update(obj(R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,
                                   "completion_tokens_details":{"reasoning_tokens":3}})"),
                           true);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->output_tokens, 5u);
  EXPECT_EQ(a->reasoning_tokens, 3u);
  EXPECT_EQ(included.reasoning_mode, ReasoningMode::included);
  EXPECT_TRUE(included.reasoning_mode_settled);

  OpenAiUsageAccumulator excluded;
  // Here 10 + 5 falls 3 short of 18, exactly the reasoning count, so reasoning was reported apart
  // from output and the result is 5 + 3 = 8.
  auto b = excluded.update(obj(R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":18,
                                   "completion_tokens_details":{"reasoning_tokens":3}})"),
                           true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->output_tokens, 8u);
  EXPECT_EQ(excluded.reasoning_mode, ReasoningMode::excluded);
  EXPECT_TRUE(excluded.reasoning_mode_settled);
  // The accumulator keeps the counts as reported.
  EXPECT_EQ(excluded.usage.output_tokens, 5u);
}

TEST(OpenAiUsage, WithoutTotalsTheModeStaysUndetermined) {
  OpenAiUsageAccumulator acc;
  // With no total to compare, the sizes decide: 3 reasoning tokens cannot fit inside 2 output
  // tokens, so they are added to give 5. That does not determine the mode.
  auto r = acc.update(obj(R"({"input_tokens":4,"output_tokens":2,"output_tokens_details":{"reasoning_tokens":3}})"), false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output_tokens, 5u);
  EXPECT_EQ(acc.reasoning_mode, ReasoningMode::undetermined);
  OpenAiUsageAccumulator other;
  // 2 reasoning tokens fit inside 3 output tokens, so the output count is left alone.
  auto s = other.update(obj(R"({"input_tokens":4,"output_tokens":3,"output_tokens_details":{"reasoning_tokens":2}})"), false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->output_tokens, 3u);
}

TEST(OpenAiUsage, ChatTopLevelReasoningFillsInAndMayNotBeUnreported) {
  OpenAiUsageAccumulator acc;
  auto r = acc.update(obj(R"({"prompt_tokens":1,"completion_tokens":9,"reasoning_tokens":4})"), true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reasoning_tokens, 4u);
  OpenAiUsageAccumulator responses;
  // The same top-level field is ignored when the flag is false, and the count stays absent rather
  // than becoming zero.
  auto ignored = responses.update(obj(R"({"input_tokens":1,"output_tokens":9,"reasoning_tokens":4})"), false);
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->reasoning_tokens, Count());
  OpenAiUsageAccumulator bad;
  // The top-level count obeys the same rule as a nested one: a detail listed as unreported may not
  // also carry a positive value.
  auto e = bad.update(obj(R"({"completion_tokens":9,"reasoning_tokens":4,"unreported_token_details":["reasoning_tokens"]})"), true);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "an unreported token detail cannot contain a positive count");
}

TEST(OpenAiUsage, UnreportedDetailsAreCheckedAndLeaveCountsAbsent) {
  OpenAiUsageAccumulator acc;
  // A zero is accepted for a detail listed as unreported, but it comes back as absent, so "not
  // reported" stays distinct from a real zero.
  auto r = acc.update(obj(R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":0},
                              "unreported_token_details":["cached_tokens"]})"),
                      true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cached_input_tokens, Count());

  struct Case {
    const char* doc;
    const char* message;
  };
  // Messages are compared exactly, so rewording one breaks its case. An explicit null list is
  // rejected, not treated as a missing one.
  const std::vector<Case> cases = {
      {R"({"prompt_tokens_details":{"cached_tokens":4},"unreported_token_details":["cached_tokens"]})",
       "an unreported token detail cannot contain a positive count"},
      {R"({"unreported_token_details":null})", "unreported_token_details must be an array"},
      {R"({"unreported_token_details":"cached_tokens"})", "unreported_token_details must be an array"},
      {R"({"unreported_token_details":[1]})", "unreported_token_details entries must be strings"},
      {R"({"unreported_token_details":["input_tokens"]})", "unreported_token_details contains an unknown field"},
      {R"({"unreported_token_details":["cached_tokens","cached_tokens"]})",
       "unreported_token_details contains a duplicate field"},
      {R"({"completion_tokens_details":{"reasoning_tokens":2},"unreported_token_details":["reasoning_tokens"]})",
       "an unreported token detail cannot contain a positive count"},
      {R"({"prompt_tokens_details":{"cache_write_1h_tokens":-1},"unreported_token_details":["cache_write_1h_tokens"]})",
       "cache_write_1h_tokens must be a non-negative integer"},
      {R"({"prompt_tokens":-1})", "OpenAI usage.prompt_tokens must be a non-negative integer"},
      {R"({"completion_tokens":1.5})", "OpenAI usage.completion_tokens must be a non-negative integer"},
      {R"({"total_tokens":"9"})", "OpenAI usage.total_tokens must be a non-negative integer"},
      {R"({"completion_tokens_details":{"reasoning_tokens":true}})", "OpenAI reasoning_tokens must be a non-negative integer"},
      {R"({"prompt_tokens":5,"prompt_tokens_details":{"cached_tokens":6}})",
       "cache read and write tokens exceed total input tokens"},
      {R"({"prompt_tokens_details":{"cache_write_tokens":3,"cache_write_1h_tokens":4}})",
       "one-hour cache writes exceed total cache writes"},
  };
  for (const Case& c : cases) {
    OpenAiUsageAccumulator a;
    auto e = a.update(obj(c.doc), true);
    ASSERT_FALSE(e) << c.doc;
    EXPECT_EQ(e.error(), c.message) << c.doc;
    // A rejected object must leave the stored usage at its default, with no partly applied counts.
    EXPECT_EQ(a.usage, events::Usage{});
  }
}

TEST(OpenAiUsage, CacheWritesWithinReadsAreTakenOutOfTheCachedCount) {
  OpenAiUsageAccumulator acc;
  acc.cache_writes_within_reads = true;
  // Reads plus writes would be 130, above the input of 100. With the flag set, the 30 writes are
  // taken as part of the 100 cached tokens, leaving 70 reads, and 70 + 30 fits again.
  auto r = acc.update(obj(R"({"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":100,"cache_write_tokens":30}})"), true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->cached_input_tokens, 70u);
  EXPECT_EQ(r->cache_creation_input_tokens, 30u);
  EXPECT_TRUE(r->cached_includes_writes);
  EXPECT_EQ(acc.usage.cached_input_tokens, 100u);  // kept as reported

  OpenAiUsageAccumulator small;
  small.cache_writes_within_reads = true;
  // 30 writes cannot lie within 20 cached tokens, so nothing is subtracted even with the flag set;
  // 20 + 30 = 50 fits in 60.
  auto s = small.update(obj(R"({"prompt_tokens":60,"prompt_tokens_details":{"cached_tokens":20,"cache_write_tokens":30}})"), true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cached_input_tokens, 20u);
  EXPECT_EQ(s->cache_creation_input_tokens, 30u);
  EXPECT_FALSE(s->cached_includes_writes);
  OpenAiUsageAccumulator tight;
  tight.cache_writes_within_reads = true;
  // The same cache counts against an input of 40 fail, since 50 exceeds it and the flag offers no
  // way to reduce them.
  auto t = tight.update(obj(R"({"prompt_tokens":40,"prompt_tokens_details":{"cached_tokens":20,"cache_write_tokens":30}})"), true);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "cache read and write tokens exceed total input tokens");
}

TEST(OpenAiUsage, PendingOneHourCountWaitsForItsWriteTotal) {
  OpenAiUsageAccumulator acc;
  // A one-hour count without a write total cannot be checked yet, so it is held as pending and
  // left out of the result.
  auto first = acc.update(obj(R"({"input_tokens":100,"input_tokens_details":{"cache_write_1h_tokens":50}})"), false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->cache_creation_1h_input_tokens, Count());
  EXPECT_EQ(acc.pending_cache_write_1h, 50u);
  auto second = acc.update(obj(R"({"input_tokens":100,"input_tokens_details":{"cache_write_tokens":40}})"), false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "one-hour cache writes exceed total cache writes");
  // The failed update must not consume the pending count, or the next valid write total would lose
  // it.
  EXPECT_EQ(acc.pending_cache_write_1h, 50u);

  // 60 covers the pending 50, so the count is released into the result and the pending slot is
  // emptied.
  auto third = acc.update(obj(R"({"input_tokens":100,"input_tokens_details":{"cache_write_tokens":60}})"), false);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->cache_creation_1h_input_tokens, 50u);
  EXPECT_EQ(acc.pending_cache_write_1h, Count());
}

TEST(OpenAiUsage, ChangedCountsDropTheTotalAndFreezeTheMode) {
  OpenAiUsageAccumulator acc;
  // Neither 10 + 5 = 15 nor 10 + 5 + 3 = 18 matches 20, so the total settles nothing.
  ASSERT_TRUE(acc.update(obj(R"({"input_tokens":10,"output_tokens":5,"total_tokens":20,"output_tokens_details":{"reasoning_tokens":3}})"), false));
  EXPECT_EQ(acc.total_tokens, 20u);
  EXPECT_EQ(acc.reasoning_mode, ReasoningMode::undetermined);
  EXPECT_FALSE(acc.reasoning_mode_settled);
  auto r = acc.update(obj(R"({"input_tokens":12,"output_tokens":6})"), false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(acc.input_changed);
  EXPECT_TRUE(acc.counts_changed);
  // The old total described the earlier counts, so it is dropped once they change.
  EXPECT_EQ(acc.total_tokens, Count());
  EXPECT_EQ(r->input_tokens, 12u);
  // Merged reasoning 3 is below output 6, so nothing is folded.
  EXPECT_EQ(r->output_tokens, 6u);
  // Later equal totals cannot come back.
  ASSERT_TRUE(acc.update(obj(R"({"total_tokens":18})"), false));
  // 18 equals the merged 12 + 6, yet it is not stored once the counts have changed.
  EXPECT_EQ(acc.total_tokens, Count());
}

TEST(OpenAiUsage, ModeFromMergedCountsAcrossObjects) {
  OpenAiUsageAccumulator acc;
  ASSERT_TRUE(acc.update(obj(R"({"input_tokens":10,"total_tokens":18})"), false));
  // This object's own input is absent; the earlier input is known and unchanged.
  auto r = acc.update(obj(R"({"output_tokens":5,"output_tokens_details":{"reasoning_tokens":3}})"), false);
  ASSERT_TRUE(r);
  // The merged counts give 10 + 5 + 3 = 18, matching the total from the first object. The mode is
  // found but not settled, unlike when one object carries all the counts.
  EXPECT_EQ(acc.reasoning_mode, ReasoningMode::excluded);
  EXPECT_FALSE(acc.reasoning_mode_settled);
  EXPECT_EQ(r->output_tokens, 8u);
}

TEST(OpenAiUsage, ResponsesUsageMember) {
  OpenAiUsageAccumulator acc;
  // A null pointer and a JSON null both succeed with an empty optional, so callers must check the
  // outer result for errors and the inner one for presence.
  auto none = acc.update_responses(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  boost::json::value null_value;
  EXPECT_FALSE(acc.update_responses(&null_value)->has_value());
  boost::json::value text("x");
  EXPECT_EQ(acc.update_responses(&text).error(), "OpenAI usage must be an object");
  boost::json::value usage = boost::json::object{{"input_tokens", 3}};
  auto r = acc.update_responses(&usage);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->input_tokens, 3u);
}

TEST(ServiceTier, ObservationStates) {
  using service_tier::ServiceTierState;
  struct Case {
    std::vector<const char*> values;  // JSON texts
    std::optional<std::string> tier;
    ServiceTierState state;
  };
  // Tiers are compared after mapping, so "fast" agrees with "priority" and "standard" with
  // "default", and nulls between values are skipped. Conflicting and unknown both stick: a later
  // "flex" does not restore the tier, and a bad value after a conflict leaves it conflicting.
  const std::vector<Case> cases = {
      {{}, std::nullopt, ServiceTierState::missing},
      {{"null"}, std::nullopt, ServiceTierState::missing},
      {{R"("fast")", R"("priority")"}, "priority", ServiceTierState::confirmed},
      {{R"("standard")", "null", R"("default")"}, "default", ServiceTierState::confirmed},
      {{R"("flex")", R"("default")"}, std::nullopt, ServiceTierState::conflicting},
      {{R"("flex")", R"("default")", R"("flex")"}, std::nullopt, ServiceTierState::conflicting},
      {{"3", R"("flex")"}, std::nullopt, ServiceTierState::unknown},
      {{R"("flex")", R"("scale")", R"("flex")"}, std::nullopt, ServiceTierState::unknown},
      {{R"("flex")", R"("priority")", "7"}, std::nullopt, ServiceTierState::conflicting},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    service_tier::ServiceTierObservation o;
    for (const char* text : cases[i].values) {
      boost::json::value v = *jsonio::parse(text);
      o.observe(&v);
    }
    // Ending each sequence with a null pointer checks that an absent value changes neither tier
    // nor state.
    o.observe(nullptr);
    EXPECT_EQ(o.tier, cases[i].tier) << i;
    EXPECT_EQ(o.state, cases[i].state) << i;
  }
  EXPECT_EQ(service_tier::name(ServiceTierState::conflicting), "conflicting");
}

}  // namespace

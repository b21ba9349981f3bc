// The control plane's explicit-cache replies: tagged preparations and
// completions, the renew grant, and their reader errors.
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "waterfall/google_cache/records.h"

namespace {

using waterfall::google_cache::Completion;
using waterfall::google_cache::Preparation;
using waterfall::google_cache::read_completion;
using waterfall::google_cache::read_preparation;

// A reply that parses gives "read", which matches none of the expected messages, so a text that
// should be refused but is accepted shows up as a plain mismatch.
std::string error_of(const jsonio::Result<Preparation>& r) { return r ? "read" : r.error().text(); }
std::string error_of(const jsonio::Result<Completion>& r) { return r ? "read" : r.error().text(); }

// The members come without braces and without the state tag, so each test can put the tag and
// further members where it needs them. The integer 1000 and the payload's z-before-a order are
// both checked later.
const std::string kReady =
    R"("resource_name":"cachedContents/abc","resource_prefix":"cachedContents/",)"
    R"("payload":{"z":1,"cachedContent":"cachedContents/abc","a":[2]},"expires_at":1000)";

TEST(GoogleCacheRecords, PreparationVariants) {
  // The unknown member "reason" is ignored, not refused.
  auto disabled = read_preparation(R"({"state":"disabled","reason":"x"})");
  ASSERT_TRUE(disabled);
  EXPECT_TRUE(std::holds_alternative<Preparation::Disabled>(disabled->state));
  // A reply may also be an array, with the tag as its first element and the variant's fields after
  // it in order.
  EXPECT_TRUE(std::holds_alternative<Preparation::Unavailable>(read_preparation(R"(["unavailable"])")->state));

  // The tag may come last; an integer expiry reads as a float; no grant.
  for (std::string text : {"{" + kReady + R"(,"state":"ready"})", "{" + kReady + R"(,"renew":null,"state":"ready"})"}) {
    // Whitespace after the value is allowed; anything else there is an error, as the "trailing
    // characters" row below shows.
    auto ready = read_preparation(text + " \n\t");
    ASSERT_TRUE(ready) << ready.error().text();
    const auto& r = std::get<Preparation::Ready>(ready->state);
    EXPECT_EQ(r.resource_name, "cachedContents/abc");
    EXPECT_EQ(r.expires_at, 1000.0);
    EXPECT_FALSE(r.renew);
    // The payload keeps its members and their order.
    EXPECT_EQ(r.payload.get_object().begin()->key(), "z");
  }
  auto granted = read_preparation(
      "{" + kReady + R"(,"state":"ready","renew":{"operation_id":"op","expires_at":2000.5,"expire_time":"t"}})");
  ASSERT_TRUE(granted);
  // This refers into granted, which must therefore outlive it.
  const auto& grant = std::get<Preparation::Ready>(granted->state).renew;
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->operation_id, "op");
  EXPECT_EQ(grant->expires_at, 2000.5);

  // Neither measure_tokens nor minimum_tokens is given, so the checks below pin their defaults,
  // false and 0.
  auto create = read_preparation(
      R"({"state":"create","operation_id":"op","resource_prefix":"cachedContents/","url":"u","payload":{},"expires_at":5.5})");
  ASSERT_TRUE(create);
  const auto& order = std::get<Preparation::Create>(create->state);
  EXPECT_FALSE(order.measure_tokens);
  EXPECT_EQ(order.minimum_tokens, 0u);
  // After the tag come operation, prefix, url, payload, expiry, measure_tokens and minimum_tokens.
  // The last value is 2^64 - 1, the largest a u64 holds, so a reader that went through a double or
  // a signed integer would lose it.
  auto positional =
      read_preparation(R"(["create","op","cachedContents/","u",{"k":1},7,true,18446744073709551615])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_TRUE(std::get<Preparation::Create>(positional->state).measure_tokens);
  EXPECT_EQ(std::get<Preparation::Create>(positional->state).minimum_tokens, 18446744073709551615u);
}

TEST(GoogleCacheRecords, ReaderErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Errors met while looking for the tag or after the value carry a line and column: in the first
  // row, column 16 is the closing quote of "Ready". Errors in a variant's own fields carry none,
  // because those are read once the tag is known. Array lengths leave the tag out, so
  // ["ready",a,b] counts as 2. A null renew is fine, but a null measure_tokens is not.
  const Case cases[] = {
      {R"({"state":"Ready"})", "unknown variant, expected one of `disabled`, `unavailable`, `ready`, `create` at line 1 column 16"},
      {R"({"state":"disabled","state":"disabled"})", "duplicate field `state` at line 1 column 28"},
      {R"({"reason":"x"})", "missing field `state` at line 1 column 14"},
      {"[]", "missing field `state` at line 1 column 2"},
      {R"("ready")", "invalid type: string, expected internally tagged enum Preparation at line 1 column 1"},
      {R"({"state":7})", "invalid type: integer, expected a string at line 1 column 10"},
      {R"({"state":"disabled"} x)", "trailing characters at line 1 column 22"},
      {R"({"state":"ready"})", "missing field `resource_name`"},
      {"{" + kReady + R"(,"state":"ready","renew":{"operation_id":"op","expires_at":1}})", "missing field `expire_time`"},
      {"{" + kReady + R"(,"expires_at":2,"state":"ready"})", "duplicate field `expires_at`"},
      {R"(["ready","cachedContents/abc","cachedContents/"])", "invalid length 2, expected struct variant Preparation::Ready with 5 elements"},
      {R"(["disabled",1])", "invalid length 1, expected unit variant Preparation::Disabled"},
      {R"({"state":"create","operation_id":"op","resource_prefix":"p","url":"u","payload":1,"expires_at":1,"minimum_tokens":-1})",
       "invalid value: integer, expected u64"},
      {R"({"state":"create","operation_id":"op","resource_prefix":"p","url":"u","payload":1,"expires_at":1,"minimum_tokens":1.5})",
       "invalid type: floating point, expected u64"},
      {R"({"state":"create","operation_id":"op","resource_prefix":"p","url":"u","payload":1,"expires_at":"1"})",
       "invalid type: string, expected f64"},
      {R"({"state":"create","operation_id":"op","resource_prefix":"p","url":"u","payload":1,"expires_at":1,"measure_tokens":null})",
       "invalid type: null, expected a boolean"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(read_preparation(c.text)), c.error) << c.text;
}

TEST(GoogleCacheRecords, Completions) {
  // As with preparations, the tag may come last and an integer expiry reads as a float.
  auto ready = read_completion(R"({"expires_at":12,"payload":{"cachedContent":"n"},"state":"ready"})");
  ASSERT_TRUE(ready);
  EXPECT_EQ(std::get<Completion::Ready>(ready->state).expires_at, 12.0);
  EXPECT_TRUE(std::holds_alternative<Completion::Unavailable>(
      read_completion(R"({"state":"unavailable","extra":[1]})")->state));
  EXPECT_EQ(error_of(read_completion(R"({"state":"ready","expires_at":1})")), "missing field `payload`");
  // The tag is not counted here either: one element follows it where two are needed.
  EXPECT_EQ(error_of(read_completion(R"(["ready",{}])")),
            "invalid length 1, expected struct variant Completion::Ready with 2 elements");
  // "create" is a valid state for a preparation but not for a completion; each reader knows only
  // its own variants.
  EXPECT_EQ(error_of(read_completion(R"({"state":"create"})")),
            "unknown variant, expected `ready` or `unavailable` at line 1 column 17");
  EXPECT_EQ(error_of(read_completion("null")),
            "invalid type: null, expected internally tagged enum Completion at line 1 column 1");
}

}  // namespace

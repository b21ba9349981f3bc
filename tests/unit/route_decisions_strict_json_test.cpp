// The strict reader of decision replies: what it refuses, what it keeps, and
// that its duplicate-key search stays linear on a very wide object.

#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "jsonio/compact_json.h"
#include "route_decisions/strict_json.h"

namespace {

using route_decisions::strict_json::Unique;

std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(DecisionStrictJson, RefusesWhatALenientReaderWouldResolve) {
  const std::string refused[] = {
      R"({"answers": {}, "answers": {}})",
      R"({"a":{"b":1,"c":[{"d":1,"d":1}]}})",
      R"({"a":1,"\u0061":2})",
      R"({} {})",
      R"({"a":1e400})",
      R"([-1e999])",
      nested(128),
      R"({"a":NaN})",
      "\v{}",
      "",
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(Unique(text).has_value()) << text;
  }
}

TEST(DecisionStrictJson, KeepsNumbersKeysAndDepth) {
  const struct {
    std::string text;
    std::string compact;
  } cases[] = {
      {" {\"b\":1,\"a\":[true,null]}\r\n\t", R"({"b":1,"a":[true,null]})"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"0.70", "0.7"},
      {"1e2", "100.0"},
      {"-0", "0"},
      // Too small for a double is still a finite number.
      {R"({"x":1e-400,"y":-1e-324})", R"({"x":0.0,"y":-0.0})"},
      {nested(127), nested(127)},
  };
  for (const auto& c : cases) {
    auto v = Unique(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(jsonio::compact_json(*v), c.compact);
  }
  EXPECT_TRUE(Unique("18446744073709551615")->is_uint64());
  EXPECT_TRUE(Unique("1e2")->is_double());
}

TEST(DecisionStrictJson, WideObjectsAreSearchedForRepeatsInLinearTime) {
  // 300,000 keys: a pairwise search would make 4.5e10 comparisons.
  constexpr int kKeys = 300000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":0";
  }
  auto read = Unique(text + "}");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->as_object().size(), static_cast<std::size_t>(kKeys));
  EXPECT_FALSE(Unique(text + ",\"k0\":1}").has_value());
}

}  // namespace

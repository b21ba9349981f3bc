// Storable JSON, exact JSON sizes, memory estimates, the bounded writer and
// string trimming.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "capture/bounds/trim.h"
#include "capture/budget/budget.h"
#include "capture/budget/encode/limited.h"
#include "capture/response/storable.h"
#include "support/capture_json.h"

namespace {

using testing_support::compact;
using testing_support::json;
using testing_support::nul;
namespace budget = capture::budget;
namespace response = capture::response;

// The parser keeps 18446744073709551615 and -9223372036854775808 as 64-bit integers; one step past
// either edge it falls back to a double and digits are lost. 1.5 is a double too but lies within
// the integer range, so it is not wide. Nested values are searched, while a key spelled 1e300 is
// only text.
TEST(CaptureStorable, WideNumbersAreThoseADoubleHoldsAtTheIntegerEdges) {
  struct Case {
    const char* text;
    bool wide;
  } cases[] = {
      {"18446744073709551615", false}, {"-9223372036854775808", false}, {"18446744073709551616", true},
      {"-9223372036854775809", true},  {"1e300", true},                 {"-1e300", true},
      {"1.5", false},                  {"[1,{\"a\":[2e19]}]", true},    {"{\"1e300\":1}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(response::contains_wide_number(json(c.text)), c.wide) << c.text;
}

// Erasing a member of a boost object moves the last member into the gap, so dropping the NUL key
// puts "b" first. The renamed key is then added at the end, and as its new name is already taken
// it gets the suffix ~1 instead of overwriting the value 2.
TEST(CaptureStorable, NormalizeRenamesNulKeysAfterTheLastMemberMovesIntoTheirPlace) {
  boost::json::value v = json(R"({"a\u0000":1,"a\ufffd":2,"b":3})");
  response::normalize(v);
  EXPECT_EQ(compact(v), "{\"b\":3,\"a\xEF\xBF\xBD\":2,\"a\xEF\xBF\xBD~1\":1}");

  boost::json::value nested = json(R"({"k":["x\u0000y",{"\u0000":"\u0000"}]})");
  EXPECT_TRUE(response::contains_nul(nested));
  response::normalize(nested);
  EXPECT_FALSE(response::contains_nul(nested));
  EXPECT_EQ(compact(nested), "{\"k\":[\"x\xEF\xBF\xBDy\",{\"\xEF\xBF\xBD\":\"\xEF\xBF\xBD\"}]}");
}

TEST(CaptureStorable, LosslessProjectionKeepsTheTextOnlyWhenNormalisingChangesSomething) {
  boost::json::value clean = json(R"({"a":[1,"b"]})");
  EXPECT_FALSE(response::lossless_projection(clean).has_value());
  EXPECT_EQ(compact(clean), R"({"a":[1,"b"]})");

  boost::json::value dirty = json(R"({"x":{"k\u0000":true}})");
  EXPECT_EQ(response::lossless_projection(dirty), std::optional<std::string>(R"({"x":{"k\u0000":true}})"));
  EXPECT_EQ(compact(dirty), "{\"x\":{\"k\xEF\xBF\xBD\":true}}");
}

TEST(CaptureBudget, JsonBytesEqualsTheWrittenLength) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  boost::json::value cases[] = {
      json("[]"),
      json("{}"),
      boost::json::value(controls + "\"\\/\x7F" + "\xC3\xA9"),
      json(R"({"a":[1,-2,3.5,1e300,18446744073709551615,null,true,false],"b\n":{"c":"d"}})"),
      boost::json::value(0.1),
  };
  for (const auto& v : cases) {
    // The largest limit keeps the encoder from refusing, so its output length can serve as the
    // reference for the count.
    auto text = budget::encode::encode(v, UINT64_MAX);
    ASSERT_TRUE(text);
    EXPECT_EQ(budget::json_bytes(v), text->size()) << *text;
  }
  EXPECT_EQ(budget::json_bytes(json("[]")), 2u);
  EXPECT_EQ(budget::json_bytes(json("{}")), 2u);
  // NUL costs six bytes, line feed two, plus the quotes.
  EXPECT_EQ(budget::json_bytes(boost::json::value(std::string("\0\n", 2))), 2u + 6 + 2);
}

TEST(CaptureBudget, HeapBytesCountsCapacitiesAndPerNodeCosts) {
  EXPECT_EQ(budget::heap_bytes(json("{}")), 0u);
  // Array storage is charged by capacity, not by length, so the expected figure is read from an
  // array parsed in the same way.
  EXPECT_EQ(budget::heap_bytes(json("[1,true,null]")), 72u * json("[1,true,null]").get_array().capacity());
  boost::json::value one = json(R"({"k":"v"})");
  EXPECT_EQ(budget::heap_bytes(one), 448u + 1 + one.get_object().at("k").get_string().capacity());
}

TEST(CaptureBudget, LimitedAcceptsUpToItsLimitAndNothingPastIt) {
  budget::encode::Limited out(10);
  EXPECT_TRUE(out.write("0123456789"));
  auto refused = out.write("x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "capture record exceeds storage budget");
  EXPECT_TRUE(out.write(""));
  EXPECT_EQ(out.bytes(), "0123456789");
  // A standard library may hold short strings in a built-in buffer of 15 characters, so the
  // capacity may exceed the limit of 10 by that much, but no more.
  EXPECT_LE(out.bytes().capacity(), 15u);

  budget::encode::Limited partial(4);
  EXPECT_TRUE(partial.write("ab"));
  EXPECT_FALSE(partial.write("cde"));
  EXPECT_EQ(partial.bytes(), "ab");  // all of a write or none of it
}

TEST(CaptureBudget, EncodeReturnsTheTextAtExactlyTheLimit) {
  boost::json::value v = json(R"({"a":"b\u0001"})");
  std::string text = compact(v);
  EXPECT_EQ(budget::encode::encode(v, text.size()), text);
  // One byte less than the text needs gives no result at all, not a shortened text.
  EXPECT_FALSE(budget::encode::encode(v, text.size() - 1));
}

// A string of 4096 bytes is not listed and one of 4097 is. Pointers follow JSON Pointer: a slash
// in a key becomes ~1, a tilde ~0, and array elements go by index.
TEST(CaptureBounds, StringLeavesAreLongStringsWithEscapedPointers) {
  std::string big(4097, 'x');
  boost::json::object o;
  o["a/b"] = big;
  o["c~d"] = boost::json::array{"short", big};
  o["e"] = std::string(4096, 'y');
  std::vector<capture::bounds::StringLeaf> leaves;
  capture::bounds::string_leaves(o, "", leaves);
  std::vector<capture::bounds::StringLeaf> want{{4097, "/a~1b"}, {4097, "/c~0d/1"}};
  EXPECT_EQ(leaves, want);
}

// The cut takes the excess plus 64 bytes of room for the marker: 10000 - 100 - 64 keeps 9836, and
// the marker reports the 164 removed. With an excess of 9000 that would leave 936, so the floor of
// 4096 applies and 5904 go.
TEST(CaptureBounds, TrimKeepsExcessPlusMarkerRoomOrTheFloor) {
  struct Case {
    std::uint64_t excess;
    std::size_t kept;
    const char* marker;
  } cases[] = {
      {100, 9836, " [truncated for capture: 164 bytes]"},
      {9000, 4096, " [truncated for capture: 5904 bytes]"},
  };
  for (const auto& c : cases) {
    boost::json::value v(std::string(10000, 'a'));
    std::uint64_t size = budget::json_bytes(v);
    auto trimmed = capture::bounds::trim_strings(v, size - c.excess, size);
    EXPECT_EQ(trimmed.shortened, 1u);
    EXPECT_EQ(v.get_string(), std::string(c.kept, 'a') + c.marker);
    EXPECT_EQ(trimmed.size, budget::json_bytes(v));
  }
}

TEST(CaptureBounds, TrimLeavesValuesWithinTheLimitAndShortStringsAlone) {
  boost::json::value v = json(R"({"a":"short"})");
  auto same = capture::bounds::trim_strings(v, 100, budget::json_bytes(v));
  EXPECT_EQ(same.shortened, 0u);
  EXPECT_EQ(same.size, budget::json_bytes(v));

  boost::json::value many = boost::json::array{std::string(4096, 'a'), std::string(4096, 'b')};
  std::uint64_t size = budget::json_bytes(many);
  // Strings at the floor cannot be cut, so the value stays far over the limit of 10. Callers must
  // compare the returned size with their limit.
  auto untouched = capture::bounds::trim_strings(many, 10, size);
  EXPECT_EQ(untouched.shortened, 0u);
  EXPECT_EQ(untouched.size, size);
}

TEST(CaptureBounds, TrimCutsOnCharacterBoundariesAndTiesInDocumentOrder) {
  // 3-byte characters: a cut at 4096 would fall inside one.
  std::string wide;
  while (wide.size() < 6000) wide.append("\xE2\x82\xAC");
  boost::json::value v = boost::json::array{wide, wide};
  std::uint64_t size = budget::json_bytes(v);
  // The text is 6000 bytes, so an excess of 100 plus 64 for the marker points at byte 5836, inside
  // a character; the cut has to back up to a multiple of three. Both strings are equally long, and
  // the earlier one is chosen.
  auto trimmed = capture::bounds::trim_strings(v, size - 100, size);
  EXPECT_EQ(trimmed.shortened, 1u);
  const auto& first = v.get_array()[0].get_string();
  std::string kept(first.data(), first.find(" [truncated"));
  EXPECT_EQ(kept.size() % 3, 0u);
  EXPECT_EQ(v.get_array()[1].get_string(), wide);
}

TEST(CaptureBounds, TrimFindsKeysHoldingSlashAndTilde) {
  boost::json::object o;
  o["x/~y"] = std::string(9000, 'q');
  boost::json::value v = std::move(o);
  std::uint64_t size = budget::json_bytes(v);
  // The leaf is addressed as /x~1~0y, so the escapes have to be undone before the member can be
  // found and shortened.
  auto trimmed = capture::bounds::trim_strings(v, size - 1000, size);
  EXPECT_EQ(trimmed.shortened, 1u);
  EXPECT_LT(v.get_object().at("x/~y").get_string().size(), 9000u);
}

}  // namespace

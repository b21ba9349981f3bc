#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "encode/compact_json.h"
#include "jsonio/reader.h"
#include "jsonio/record.h"
#include "jsonio/scratch.h"

namespace {

std::string roundtrip(std::string_view text) {
  auto v = jsonio::parse(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
  return v ? encode::compact_json(*v) : "";
}

TEST(CompactJson, WritesDoublesInShortestFormWithPlainAndExponentRanges) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {1.0, "1.0"},          {0.0, "0.0"},         {-2.5, "-2.5"},
      {0.1, "0.1"},          {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},       {1.5e-7, "1.5e-7"},   {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"}, {123456.789, "123456.789"},
      {1e300, "1e+300"},     {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"}, {5e-324, "5e-324"},   {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode::compact_json(boost::json::value(c.in)), c.out) << c.in;
    EXPECT_EQ(encode::compact_json_size(boost::json::value(c.in)), std::string(c.out).size());
  }
}

TEST(CompactJson, EscapesMinimallyAndKeepsInsertionOrder) {
  boost::json::object o;
  o["b"] = "tab\there \x1f \"q\" \\ \n\r\b\f é €";
  o["a"] = 1;
  const std::string expected =
      "{\"b\":\"tab\\there \\u001f \\\"q\\\" \\\\ \\n\\r\\b\\f é €\",\"a\":1}";
  EXPECT_EQ(encode::compact_json(o), expected);
  EXPECT_EQ(encode::compact_json_size(o), expected.size());
  EXPECT_EQ(encode::compact_json(boost::json::value("\x01")), "\"\\u0001\"");
}

TEST(CompactJson, ByteCounterAgreesOnMixedDocuments) {
  const char* docs[] = {
      R"({"a":[1,-2,18446744073709551615,1.5,true,false,null,{"x":"y\u0000"}],"z":{}})",
      R"([[],{},"",0.0001,1e21,-0.0])",
  };
  for (const char* d : docs) {
    auto v = jsonio::parse(d);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(encode::compact_json_size(*v), encode::compact_json(*v).size()) << d;
  }
}

TEST(JsonParse, NumbersRememberIntegersAndRoundTrip) {
  EXPECT_EQ(roundtrip("[1, 1.0, -0, 1e2, 9223372036854775807, 9223372036854775808, -9223372036854775808, 18446744073709551616]"),
            "[1,1.0,0,100.0,9223372036854775807,9223372036854775808,-9223372036854775808,1.8446744073709552e+19]");
  EXPECT_EQ(roundtrip(R"({"k":"\ud83d\ude00 \u00e9"})"), "{\"k\":\"😀 é\"}");
}

TEST(JsonParse, ReportsFaultsWithLineAndColumn) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1}\n x", "trailing characters at line 2 column 2"},
      {"[1,\n 2,\n 01]", "invalid number at line 3 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto v = jsonio::parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().text(), c.error) << c.text;
  }
}

TEST(JsonParse, FaultOffsetIsTheInputLengthOnlyWhenTheInputRanOut) {
  struct Case {
    std::string text;
    std::size_t offset;
  };
  const std::vector<Case> cases = {
      // Ran out inside a value, also within the second escape of a pair.
      {R"({"a":"\ud83d)", 12},
      {R"({"a":"\ud83d\)", 13},
      {R"({"a":"\ud83d\ude)", 16},
      {R"({"a":[1,)", 8},
      {R"({"a":tr)", 7},
      {"[-", 2},
      // Wrong at the last byte, or in a whole token that ends the input.
      {R"({"a":x)", 5},
      {R"({"a":"\q)", 7},
      {R"({"a":"\udc00)", 6},
      {R"({"a":"\ud83d\u0041)", 6},
  };
  for (const Case& c : cases) {
    auto parsed = jsonio::parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().offset, c.offset) << c.text;
    auto validated = jsonio::validate(c.text);
    ASSERT_FALSE(validated.has_value()) << c.text;
    EXPECT_EQ(validated.error().offset, c.offset) << c.text;
  }
}

TEST(JsonValidate, KindOfTheDocumentAndDepthWithoutRecursion) {
  auto object = jsonio::validate(R"( {"a":[1,{"b":null}],"c":"\u00e9"} )");
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, jsonio::Kind::Object);
  auto array = jsonio::validate("[]");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, jsonio::Kind::Array);
  EXPECT_FALSE(jsonio::validate(R"({"a":1} x)"));
  // A million levels cost a million bytes of state, not a million stack frames.
  const std::string deep(1'000'000, '[');
  jsonio::ParseOptions unbounded;
  unbounded.max_depth = deep.size();
  auto cut = jsonio::validate(deep, unbounded);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().offset, deep.size());
  auto limited = jsonio::validate(deep);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message, "recursion limit exceeded");
  EXPECT_EQ(limited.error().offset, 128u);
}

TEST(JsonParse, DuplicateKeysReplaceInPlaceUnlessRefused) {
  EXPECT_EQ(roundtrip(R"({"a":1,"b":2,"a":3})"), R"({"a":3,"b":2})");
  jsonio::ParseOptions strict;
  strict.reject_duplicate_keys = true;
  auto v = jsonio::parse(R"({"a":1,"a":3})", strict);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "duplicate key at line 1 column 11");
}

TEST(JsonParse, FirstValueIgnoresWhatFollows) {
  auto v = jsonio::parse_first(R"({"error":{"code":"x"}} trailing garbage {)");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(encode::compact_json(*v), R"({"error":{"code":"x"}})");
}

TEST(JsonParse, DepthIsBounded) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto v = jsonio::parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
}

TEST(JsonParse, ValueCountIsBoundedWhenAsked) {
  jsonio::ParseOptions few;
  few.max_values = 4;  // the array, its object, the key's value, one more
  EXPECT_TRUE(jsonio::parse(R"([{"k":1},2])", few));
  auto v = jsonio::parse(R"([{"k":1},2,3])", few);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "too many values");
}

TEST(JsonScratch, DocumentsLiveInTheScopeAndSpillingScopesStayBounded) {
  // An array of 2,000 small objects: far past the per-thread buffer.
  std::string big = "[";
  for (int i = 0; i < 2000; ++i) big += std::string(i ? "," : "") + R"({"k":"value number )" + std::to_string(i) + R"("})";
  big += "]";
  // Each outermost scope starts afresh: a resource kept across scopes would
  // double its next block after every spill until the request overflowed.
  for (int round = 0; round < 80; ++round) {
    jsonio::ScratchScope scope;
    auto v = jsonio::parse(big, {}, scope.storage());
    ASSERT_TRUE(v.has_value()) << round;
    ASSERT_EQ(v->storage().get(), scope.storage().get());
    ASSERT_EQ(v->as_array().size(), 2000u);
    ASSERT_EQ(v->as_array()[1999].as_object().at("k").as_string(), "value number 1999");
  }
  jsonio::ScratchScope outer;
  {
    const jsonio::ScratchScope inner;
    EXPECT_EQ(inner.storage().get(), outer.storage().get());
  }
  EXPECT_NE(outer.storage().get(), boost::json::storage_ptr().get());
}

struct Sample {
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t count = 64;
  double ratio = 1.5;
  bool flag = false;
  std::optional<std::string> note;
  std::optional<boost::json::object> extra;
};

const jsonio::Record<Sample> kSample("Sample", {
    jsonio::required("host", &Sample::host),
    jsonio::required("port", &Sample::port),
    jsonio::optional("count", &Sample::count),
    jsonio::optional("ratio", &Sample::ratio),
    jsonio::optional("flag", &Sample::flag),
    jsonio::optional("note", &Sample::note),
    jsonio::optional("extra", &Sample::extra),
});

TEST(JsonRecord, ReadsObjectsWithDefaultsAndSkipsUnknownKeys) {
  auto s = kSample.parse(R"({"port":80,"unknown":[1,{"x":2}],"host":"h","note":null,"extra":{"b":1,"a":2}})");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->host, "h");
  EXPECT_EQ(s->port, 80);
  EXPECT_EQ(s->count, 64u);
  EXPECT_EQ(s->ratio, 1.5);
  EXPECT_FALSE(s->note.has_value());
  ASSERT_TRUE(s->extra.has_value());
  EXPECT_EQ(encode::compact_json(*s->extra), R"({"b":1,"a":2})");
}

TEST(JsonRecord, ReadsPositionalArrays) {
  auto s = kSample.parse(R"(["h", 8080, 3])");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->port, 8080);
  EXPECT_EQ(s->count, 3u);
  EXPECT_EQ(s->ratio, 1.5);
}

TEST(JsonRecord, RefusesWithExactMessages) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{}", "missing field `host` at line 1 column 2"},
      {R"({"host":"h"})", "missing field `port` at line 1 column 12"},
      {R"({"host":"h","host":"i","port":1})", "duplicate field `host` at line 1 column 19"},
      {R"({"host":"h","port":70000})", "invalid value: integer, expected u16 at line 1 column 24"},
      {R"({"host":"h","port":-1})", "invalid value: integer, expected u16 at line 1 column 21"},
      {R"({"host":"h","port":1,"count":4.0})", "invalid type: floating point, expected u64 at line 1 column 30"},
      {R"({"host":"h","port":1,"flag":null})", "invalid type: null, expected a boolean at line 1 column 29"},
      {R"({"host":null,"port":1})", "invalid type: null, expected a string at line 1 column 9"},
      {R"(["h"])", "invalid length 1, expected struct Sample with 7 elements at line 1 column 5"},
      {R"("h")", "invalid type: string, expected struct Sample at line 1 column 1"},
      {R"({"host":"h","port":1} x)", "trailing characters at line 1 column 23"},
      {R"({"host":"h","port":1,"ratio":1e400})", "number out of range at line 1 column 34"},
  };
  for (const auto& c : cases) {
    auto s = kSample.parse(c.text);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().text(), c.error) << c.text;
  }
}

// A number too small for a double is finite: it reads as zero of its sign or
// as a subnormal; only one too large is refused.
TEST(JsonParse, NumbersTooSmallForADoubleReadAsZeroOrSubnormal) {
  struct Case {
    const char* text;
    const char* out;
  } cases[] = {
      {"1e-400", "0.0"},           {"-1e-400", "-0.0"},          {"1e-324", "0.0"},
      {"0e-400", "0.0"},           {"1e-320", "1e-320"},         {"3e-324", "5e-324"},
      {"0.0000001e-320", "0.0"},   {"1000e-330", "0.0"},         {"100e-325", "1e-323"},
      {"-123.45e-99999999999999999999", "-0.0"},
      {"2.4703282292062328e-324", "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roundtrip(c.text), c.out) << c.text;
    auto ratio = kSample.parse(std::string(R"({"host":"h","port":1,"ratio":)") + c.text + "}");
    ASSERT_TRUE(ratio.has_value()) << c.text;
    EXPECT_EQ(encode::compact_json(boost::json::value(ratio->ratio)), c.out) << c.text;
  }
  for (const char* text : {"1e400", "-1e400", "0.1e310", "1e99999999999999999999"}) {
    auto v = jsonio::parse(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error().text().substr(0, 19), "number out of range") << text;
  }
}

struct Nest {
  std::vector<Sample> items;
  std::optional<Sample> one;
};

void read_into(jsonio::Reader& r, Sample& out) { kSample.read(r, out); }

const jsonio::Record<Nest> kNest("Nest", {
    jsonio::required("items", &Nest::items),
    jsonio::optional("one", &Nest::one),
});

TEST(JsonRecord, FaultsNameTheDeclaredMemberTheyLieInNeverAKeyOfTheInput) {
  struct Case {
    const char* text;
    const char* member;
  } cases[] = {
      {R"({"items":[{"host":"h","port":1},{"host":"h","port":70000}]})", "items[1].port"},
      {R"({"items":[],"one":{"host":"h"}})", "one.port"},
      {R"({"items":[{"host":"h","port":1,"host":"i"}]})", "items[0]"},
      {R"({"items":3})", "items"},
      {R"({"items":[],"one":["h","x"]})", "one.port"},
      {R"({"items":[[["h"]]]})", "items[0].host"},
      {R"({"items":[{"host":"h","port":1,"extra":[]}]})", "items[0].extra"},
      // A missing member is named as a member read wrong is.
      {R"({"one":null})", "items"},
      // A key the record does not declare is skipped unread, so a fault in
      // it is the document's.
      {R"({"s3cr3t":[1,},"items":[]})", ""},
  };
  for (const auto& c : cases) {
    auto n = kNest.parse(c.text);
    ASSERT_FALSE(n.has_value()) << c.text;
    EXPECT_EQ(n.error().member, c.member) << c.text;
  }
  // The text is unchanged: it reaches clients as it did.
  EXPECT_EQ(kNest.parse(R"({"items":3})").error().text(),
            "invalid type: integer, expected a sequence at line 1 column 10");
}

}  // namespace

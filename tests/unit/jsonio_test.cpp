#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "jsonio/budget.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "jsonio/record.h"
#include "jsonio/scratch.h"
#include "support/child_peak.h"
#include "test_budget.h"

namespace {

std::string roundtrip(std::string_view text) {
  auto v = jsonio::parse(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
  return v ? jsonio::compact_json(*v) : "";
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
    EXPECT_EQ(jsonio::compact_json(boost::json::value(c.in)), c.out) << c.in;
    EXPECT_EQ(jsonio::compact_json_size(boost::json::value(c.in)), std::string(c.out).size());
  }
}

TEST(CompactJson, EscapesMinimallyAndKeepsInsertionOrder) {
  boost::json::object o;
  o["b"] = "tab\there \x1f \"q\" \\ \n\r\b\f é €";
  o["a"] = 1;
  const std::string expected =
      "{\"b\":\"tab\\there \\u001f \\\"q\\\" \\\\ \\n\\r\\b\\f é €\",\"a\":1}";
  EXPECT_EQ(jsonio::compact_json(o), expected);
  EXPECT_EQ(jsonio::compact_json_size(o), expected.size());
  EXPECT_EQ(jsonio::compact_json(boost::json::value("\x01")), "\"\\u0001\"");
}

TEST(CompactJson, ByteCounterAgreesOnMixedDocuments) {
  const char* docs[] = {
      R"({"a":[1,-2,18446744073709551615,1.5,true,false,null,{"x":"y\u0000"}],"z":{}})",
      R"([[],{},"",0.0001,1e21,-0.0])",
  };
  for (const char* d : docs) {
    auto v = jsonio::parse(d);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(jsonio::compact_json_size(*v), jsonio::compact_json(*v).size()) << d;
  }
}

// A tree that borrows its large members writes what a tree holding copies
// of them writes, to the byte and counted alike, wherever the lent places
// end up once the tree is moved into its parents (objects and arrays moved
// whole keep their members where they are); a null nobody lends stays null.
TEST(CompactJson, LentMembersAreWrittenAsCopiesOfThemWouldBe) {
  const std::string text = "line\n\"quoted\"\x01";
  const boost::json::value item = boost::json::parse(R"({"k":[1,{"n":null}]})");
  const std::vector<boost::json::value> list = {1, "two", nullptr};

  jsonio::Lent lent;
  boost::json::object copied;
  boost::json::object borrowed;
  boost::json::array rows;
  boost::json::array copied_rows;
  for (int i = 0; i < 40; ++i) {  // places out of address order
    boost::json::object row{{"i", i}, {"text", nullptr}, {"item", nullptr}, {"list", nullptr}, {"none", nullptr}};
    lent.text(row.if_contains("text"), text);
    lent.value(row.if_contains("item"), item);
    lent.values(row.if_contains("list"), list);
    rows.insert(rows.begin() + (i % 2 == 0 ? 0 : static_cast<std::ptrdiff_t>(rows.size())), std::move(row));
    boost::json::object copy{{"i", i}, {"text", text}, {"item", item}, {"list", boost::json::array(list.begin(), list.end())},
                             {"none", nullptr}};
    copied_rows.insert(copied_rows.begin() + (i % 2 == 0 ? 0 : static_cast<std::ptrdiff_t>(copied_rows.size())),
                       std::move(copy));
  }
  borrowed["rows"] = std::move(rows);
  copied["rows"] = std::move(copied_rows);
  const boost::json::value moved(std::move(borrowed));

  std::string written;
  jsonio::append_compact_json(written, moved, lent);
  EXPECT_EQ(written, jsonio::compact_json(copied));
  EXPECT_EQ(jsonio::compact_json_size(moved, lent), written.size());
  EXPECT_EQ(jsonio::compact_json(moved).find("line"), std::string::npos);
}

TEST(JsonParse, NumbersRememberIntegersAndRoundTrip) {
  EXPECT_EQ(roundtrip("[1, 1.0, -0, 1e2, 9223372036854775807, 9223372036854775808, -9223372036854775808, "
                      "18446744073709551615, 18446744073709551616]"),
            "[1,1.0,0,100.0,9223372036854775807,9223372036854775808,-9223372036854775808,18446744073709551615,"
            "1.8446744073709552e+19]");
  EXPECT_EQ(roundtrip(R"({"k":"\ud83d\ude00 \u00e9"})"), "{\"k\":\"😀 é\"}");
}

// A tree holds an integer 64 bits cannot carry as its nearest double (the
// capture of a provider's bytes keeps their text beside it); whoever passes
// a number on finds such an integer first, at its place, without a tree.
TEST(JsonParse, FindsTheFirstIntegerPast64Bits) {
  struct Case {
    std::string text;
    std::optional<std::string> fault;  // none: every integer fits
  };
  const std::vector<Case> cases = {
      {"[18446744073709551615,-9223372036854775808,1e19,1.5]", std::nullopt},
      {"[18446744073709551616]", "integer out of range at line 1 column 21"},
      {"{\"a\":\n -9223372036854775809}", "integer out of range at line 2 column 21"},
      {"{\"t\":123456789012345678901234567890}", "integer out of range at line 1 column 35"},
      {"[\"12345678901234567890123\", 1]", std::nullopt},  // digits in a string are text
      {"[" + std::string(400, '9') + "]", "integer out of range at line 1 column 401"},
  };
  for (const Case& c : cases) {
    auto found = jsonio::find_wide_integer(c.text);
    ASSERT_EQ(found.has_value(), c.fault.has_value()) << c.text;
    EXPECT_TRUE(jsonio::validate(c.text)) << c.text;
    if (!c.fault) continue;
    EXPECT_TRUE(found->wide_integer);
    EXPECT_EQ(found->text(), *c.fault);
  }
  // A text that is not JSON before its wide integer holds none; after it,
  // the integer is found first. A number past a double's range is no wide
  // integer: the tree's refusal of it stands.
  EXPECT_FALSE(jsonio::find_wide_integer("[1,,99999999999999999999]"));
  EXPECT_TRUE(jsonio::find_wide_integer("[99999999999999999999,,1]"));
  EXPECT_FALSE(jsonio::find_wide_integer("[1e400, 10000000000000000000]"));
}

// A relayed text is written as the tree would write it, over generated
// documents of every kind of value with white space, escapes and number
// forms; only an integer past 64 bits keeps its digits (the tree rounds it).
TEST(JsonCompactText, WritesWhatTheTreeWritesButWideIntegersKeepTheirDigits) {
  std::mt19937 rng(82);
  const std::vector<std::string> scalars = {
      "null", "true", "false", "0", "-0", "-0.0", "1.50", "1e2", "1E-7", "2.5e+20", "18446744073709551615",
      "-9223372036854775808", "9223372036854775808", "\"\"", "\"a\\u00e9\\n\\\"\\/b\"", "\"\xc3\xa9\x7f\"",
      "\"\\ud83d\\ude00\"", "123.456e-3"};
  auto value = [&](auto&& self, int depth) -> std::string {
    const std::uint32_t pick = rng() % (depth > 3 ? 1 : 3);
    const char* ws = (rng() % 2) != 0 ? " \n\t" : "";
    if (pick == 0) return ws + scalars[rng() % scalars.size()] + ws;
    const std::size_t n = rng() % 4;
    std::string out = pick == 1 ? "[" : "{";
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += ",";
      if (pick == 2) out += std::string(ws) + "\"k" + std::to_string(i) + "\\t\"" + ws + ":";
      out += self(self, depth + 1);
    }
    return out + ws + (pick == 1 ? "]" : "}");
  };
  for (int round = 0; round < 2000; ++round) {
    const std::string text = value(value, 0);
    auto tree = jsonio::parse(text);
    ASSERT_TRUE(tree) << text;
    auto written = jsonio::compact_text(text);
    ASSERT_TRUE(written) << text;
    EXPECT_EQ(*written, jsonio::compact_json(*tree)) << text;
  }
  struct Case {
    std::string text;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"{ \"n\" : 18446744073709551616 }", "{\"n\":18446744073709551616}"},
      {"[-9223372036854775809, 1.0, 123456789012345678901234567890]",
       "[-9223372036854775809,1.0,123456789012345678901234567890]"},
      {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},  // as the host wrote it
  };
  for (const Case& c : cases) {
    auto written = jsonio::compact_text(c.text);
    ASSERT_TRUE(written) << c.text;
    EXPECT_EQ(*written, c.written);
  }
  // What the tree refuses, the relay refuses too.
  for (std::string_view bad : {"[1e400]", "[1,]", "{\"a\" 1}", "\"\\ud800\"x", "[\"\xff\"]"}) {
    EXPECT_EQ(jsonio::compact_text(bad).has_value(), jsonio::parse(bad).has_value()) << bad;
    EXPECT_FALSE(jsonio::compact_text(bad)) << bad;
  }
}

// An escape of half a surrogate pair is found without a tree, where the
// reader refuses it, whatever else the text holds: a host's reader may
// take a text this one refuses and keep the half.
TEST(JsonParse, FindsAnEscapeOfHalfASurrogatePair) {
  struct Case {
    std::string text;
    std::optional<std::string> fault;
  };
  const std::vector<Case> cases = {
      {R"(["\ud83d\ude00", "\u00e9", "\\ud800"])", std::nullopt},
      {R"(["\ud800"])", "lone surrogate in hex escape at line 1 column 8"},
      {"{\"a\":\n\"x\\uDC00\"}", "lone surrogate in hex escape at line 2 column 8"},
      {R"(["\ud800\u0041"])", "lone surrogate in hex escape at line 1 column 8"},
      {R"(["\ud800\\udc00"])", "lone surrogate in hex escape at line 1 column 8"},
      {R"(["\ude00\ud83d"])", "lone surrogate in hex escape at line 1 column 8"},
      {R"([NaN, "\ud800"])", "lone surrogate in hex escape at line 1 column 13"},  // not JSON here, kept elsewhere
      {R"(["\ud80"])", std::nullopt},  // not an escape the reader takes at all
  };
  for (const Case& c : cases) {
    auto found = jsonio::find_lone_surrogate(c.text);
    ASSERT_EQ(found.has_value(), c.fault.has_value()) << c.text;
    if (c.fault) {
      EXPECT_EQ(found->text(), *c.fault);
    }
  }
  // Against the reader: strings made of escapes and characters it takes,
  // whose only fault can be a half pair.
  const std::vector<std::string> pieces = {R"(\ud800)", R"(\udc00)", R"(\ud83d\ude00)", R"(\\)", R"(\u0041)",
                                           "a", R"(\")", "\xC3\xA9", R"(\\ud800)", R"(\\\udbff)"};
  std::mt19937 random(81);
  for (int round = 0; round < 4000; ++round) {
    std::string text = "[\"";
    for (int k = static_cast<int>(random() % 6); k >= 0; --k) text += pieces[random() % pieces.size()];
    text += "\"]";
    EXPECT_EQ(jsonio::find_lone_surrogate(text).has_value(), !jsonio::validate(text)) << text;
  }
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
  EXPECT_EQ(jsonio::compact_json(*v), R"({"error":{"code":"x"}})");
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
  EXPECT_EQ(jsonio::compact_json(*s->extra), R"({"b":1,"a":2})");
}

TEST(JsonRecord, ReadsPositionalArrays) {
  auto s = kSample.parse(R"(["h", 8080, 3])");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->port, 8080);
  EXPECT_EQ(s->count, 3u);
  EXPECT_EQ(s->ratio, 1.5);
}

// A parsed tree holds "-0" as the integer 0, so an unsigned member reads it
// as 0 from the text as from the value; any other negative stays refused.
TEST(JsonRecord, NegativeZeroReadsAsZeroFromTextAndValue) {
  const char* text = R"({"host":"h","port":-0,"count":-0})";
  auto from_text = kSample.parse(text);
  ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
  auto from_value = kSample.parse(jsonio::compact_json(*jsonio::parse(text)));
  ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
  for (const Sample& s : {*from_text, *from_value}) {
    EXPECT_EQ(s.port, 0);
    EXPECT_EQ(s.count, 0u);
  }
  EXPECT_FALSE(kSample.parse(R"({"host":"h","port":1,"count":-1})").has_value());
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
    EXPECT_EQ(jsonio::compact_json(boost::json::value(ratio->ratio)), c.out) << c.text;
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


using testing_support::TestBudget;

// Counts what the allocator holds for a tree, as the budget's estimate
// rounds it.
class CountingResource final : public boost::json::memory_resource {
 public:
  std::uint64_t held = 0;

 private:
  void* do_allocate(std::size_t n, std::size_t) override {
    held += jsonio::allocation_bytes(n);
    return ::operator new(n);
  }
  void do_deallocate(void* p, std::size_t n, std::size_t) override {
    held -= jsonio::allocation_bytes(n);
    ::operator delete(p);
  }
  bool do_is_equal(const boost::json::memory_resource& o) const noexcept override { return this == &o; }
};

// What the allocator holds now, in use and mapped: a parse's own room (the
// value stack's, which the library takes from the default resource) shows
// here and nowhere else.
std::uint64_t allocated_now() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A budget that looks at the allocator each time it is asked: what the parse
// holds then, above what was held before it began, must already be charged
// (give or take the allocator's own bookkeeping).
class SamplingBudget final : public jsonio::Budget {
 public:
  static constexpr std::uint64_t kAllocatorSlack = 4096;
  SamplingBudget() : base_(allocated_now()) {}
  bool charge(std::uint64_t bytes) override {
    sample();
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    return true;
  }
  void refund(std::uint64_t bytes) override {
    sample();
    held_ -= bytes;
  }
  void end_reservation() override {}  // sets nothing aside
  // Also at the end, with the tree whole and the stack gone.
  void sample() {
    const std::uint64_t now = allocated_now();
    const std::uint64_t used = now > base_ ? now - base_ : 0;
    most_used_ = std::max(most_used_, used);
    if (used > held_ + kAllocatorSlack) ++short_;
  }
  std::uint64_t peak() const { return peak_; }
  std::uint64_t most_used() const { return most_used_; }
  int short_samples() const { return short_; }

 private:
  std::uint64_t base_;
  std::uint64_t held_ = 0;
  std::uint64_t peak_ = 0;
  std::uint64_t most_used_ = 0;
  int short_ = 0;
};

std::string repeated(std::string_view open, std::string_view item, std::size_t n, std::string_view close) {
  std::string s(open);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) s += ',';
    s += item;
  }
  return s + std::string(close);
}

// The worst shapes a client or a provider may send: what the parse charges
// covers what the tree holds (measured on the allocator), and the estimate
// of a copy covers the copy. A charge is at most a few times the tree, so
// that ordinary documents are not refused.
TEST(JsonBudget, ChargeCoversWhatTheTreeHoldsOnEveryShape) {
  std::string nested;
  for (int i = 0; i < 120; ++i) nested += "{\"a\":";
  nested += "0";
  for (int i = 0; i < 120; ++i) nested += "}";
  std::string keyed = "{";
  for (int i = 0; i < 20000; ++i) keyed += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  keyed += "}";
  const std::string cases[] = {
      repeated("[", "0", 20000, "]"),
      repeated("[", "[0]", 20000, "]"),
      repeated("[", "[]", 20000, "]"),
      repeated("[", "{}", 20000, "]"),
      repeated("[", "\"a\"", 20000, "]"),
      repeated("[", "\"" + std::string(15, 'a') + "\"", 20000, "]"),
      repeated("[", "\"" + std::string(4000, 'a') + "\"", 200, "]"),
      repeated("[", "{\"a\":0}", 20000, "]"),
      repeated("[", nested, 160, "]"),
      keyed,
      // An embeddings reply: many closed arrays of numbers, few values open
      // at once.
      "{\"data\":" + repeated("[", "{\"index\":0,\"embedding\":" + repeated("[", "-0.012345678", 1536, "]") + "}", 64, "]") +
          "}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    TestBudget budget;
    CountingResource tree;
    jsonio::Claim claim(&budget);
    auto parsed = jsonio::parse(text, jsonio::ParseOptions{.claim = &claim}, boost::json::storage_ptr(&tree));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_GE(claim.held(), tree.held);
    EXPECT_LE(claim.held(), 5 * tree.held);
    EXPECT_GE(budget.peak(), claim.held());
    EXPECT_EQ(budget.held(), claim.held());
    CountingResource copied;
    boost::json::value copy(*parsed, boost::json::storage_ptr(&copied));
    EXPECT_GE(jsonio::tree_bytes(*parsed), copied.held);
    EXPECT_EQ(jsonio::tree_bytes(*parsed), claim.held());

    // On the allocator, the value stack included: the charge is ahead of
    // what the parse holds every time the budget is asked, and its peak is
    // not far above the most the parse held (a step ahead, and the stack's
    // doubling at worst), so that honest documents are not refused.
    if (testing_support::kInstrumented) continue;  // the sanitizers' allocator pads every block
    SamplingBudget sampled;
    {
      jsonio::Claim sampled_claim(&sampled);
      auto again = jsonio::parse(text, jsonio::ParseOptions{.claim = &sampled_claim});
      ASSERT_TRUE(again.has_value());
      sampled.sample();
    }
    EXPECT_EQ(sampled.short_samples(), 0);
    EXPECT_LE(sampled.peak(), sampled.most_used() * 3 / 2 + (128 << 10)) << sampled.most_used();
  }
}

// The charge is taken while the tree is built: a budget one byte short of
// the most the parse needs stops it with an over-budget fault that quotes
// nothing, the budget exactly that large lets it through, and a claim gives
// back what it took when it ends unless it was kept.
TEST(JsonBudget, ParseStopsAtTheBudgetAndTheClaimGivesBack) {
  const std::string text = repeated("[", "[0]", 5000, "]");
  const std::uint64_t tree = jsonio::tree_bytes(*jsonio::parse(text));
  TestBudget measure;
  {
    jsonio::Claim claim(&measure);
    ASSERT_TRUE(jsonio::parse(text, jsonio::ParseOptions{.claim = &claim}).has_value());
    EXPECT_EQ(claim.held(), tree);
  }
  EXPECT_EQ(measure.held(), 0u);
  // The least budget the parse passes in: the tree and the value stack's
  // room, which holds the 5,000 inner arrays at once before the outer one
  // closes (grown by doubling, so less than twice that).
  const auto passes = [&text](std::uint64_t limit) {
    TestBudget budget(limit);
    jsonio::Claim claim(&budget);
    return jsonio::parse(text, jsonio::ParseOptions{.claim = &claim}).has_value();
  };
  std::uint64_t low = tree;
  std::uint64_t high = measure.peak();
  ASSERT_TRUE(passes(high));
  while (low + 1 < high) {
    const std::uint64_t mid = low + (high - low) / 2;
    (passes(mid) ? high : low) = mid;
  }
  const std::uint64_t most = high;
  const std::uint64_t slot = sizeof(boost::json::value);
  EXPECT_GE(most, tree + 5000 * slot);
  EXPECT_LE(most, tree + 2 * 5001 * slot + 64);

  TestBudget exact(most);
  {
    jsonio::Claim claim(&exact);
    EXPECT_TRUE(jsonio::parse(text, jsonio::ParseOptions{.claim = &claim}).has_value());
  }
  TestBudget short_one(most - 1);
  {
    jsonio::Claim claim(&short_one);
    auto refused = jsonio::parse(text, jsonio::ParseOptions{.claim = &claim});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().over_budget);
    EXPECT_EQ(refused.error().message, "too many values for the memory a document may take");
    EXPECT_FALSE(jsonio::parse("[0,").error().over_budget);
  }
  EXPECT_EQ(short_one.held(), 0u);

  TestBudget kept_budget;
  {
    jsonio::Claim claim(&kept_budget);
    EXPECT_TRUE(claim.cover(100));
    EXPECT_TRUE(claim.cover(40));
    EXPECT_EQ(kept_budget.held(), 40u);
    claim.keep();
  }
  EXPECT_EQ(kept_budget.held(), 40u);
}

// A record read from text charges the values it builds on top of what its
// claim already held (the text itself).
TEST(JsonBudget, RecordValuesChargeOnTopOfTheClaim) {
  struct Doc {
    std::string name;
    boost::json::value payload;
  };
  static const jsonio::Record<Doc> kDoc("Doc", {jsonio::required("name", &Doc::name),
                                                jsonio::required("payload", &Doc::payload)});
  const std::string text = "{\"name\":\"x\",\"payload\":" + repeated("[", "[0]", 1000, "]") + "}";
  TestBudget budget;
  jsonio::Claim claim(&budget);
  ASSERT_TRUE(claim.cover(text.size()));
  auto doc = kDoc.parse(text, jsonio::ParseOptions{.claim = &claim});
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(claim.held(), text.size() + jsonio::tree_bytes(doc->payload));
  TestBudget tight(text.size() + 1000);
  jsonio::Claim tight_claim(&tight);
  ASSERT_TRUE(tight_claim.cover(text.size()));
  auto refused = kDoc.parse(text, jsonio::ParseOptions{.claim = &tight_claim});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().over_budget);
}

// Only the members asked for are built (and charged); the others are
// checked and skipped; a later key replaces an earlier one.
TEST(JsonBudget, MembersAreBuiltOnlyWhenKept) {
  const std::string skipped = repeated("[", "[0]", 5000, "]");
  TestBudget budget;
  jsonio::Claim claim(&budget);
  auto kept = jsonio::parse_members("{\"pad\":" + skipped + ",\"id\":\"a\",\"id\":[1],\"more\":{}}", {"id", "x"},
                                    jsonio::ParseOptions{.claim = &claim});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(jsonio::compact_json(boost::json::value(*kept)), "{\"id\":[1]}");
  EXPECT_LT(claim.held(), 1024u);
  for (const char* bad : {"[1]", "{\"pad\":[1,],\"id\":1}", "{\"id\":1} x", "{\"id\":1"}) {
    EXPECT_FALSE(jsonio::parse_members(bad, {"id"}).has_value()) << bad;
  }
  TestBudget small(1024);
  jsonio::Claim small_claim(&small);
  auto refused = jsonio::parse_members("{\"id\":" + skipped + "}", {"id"}, jsonio::ParseOptions{.claim = &small_claim});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().over_budget);
}

}  // namespace

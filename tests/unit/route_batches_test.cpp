// The file and batch routes' pure parts: the purpose text's charset
// decoding and the batch list query.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "route_batches/charset.h"
#include "route_batches/query.h"

namespace {

using route_batches::decode_text;

// Labels are trimmed of surrounding whitespace and matched without regard to case, so "
// \tLATIN1\n" resolves. The result is the encoding's own name, which may differ from the label:
// "us-ascii" gives windows-1252 and "gb2312" gives GBK. An unknown label gives nullopt, which is
// distinct from "replacement", an encoding in its own right.
TEST(PurposeCharset, LabelsResolveAsTheEncodingStandardDoes) {
  struct Case {
    const char* label;
    std::optional<std::string_view> encoding;
  };
  const std::vector<Case> cases = {
      {"utf-8", "UTF-8"},       {" \tLATIN1\n", "windows-1252"}, {"us-ascii", "windows-1252"},
      {"sjis", "Shift_JIS"},    {"unicode", "UTF-16LE"},         {"iso-2022-kr", "replacement"},
      {"koi8_r", "KOI8-R"},     {"gb2312", "GBK"},               {"x-user-defined", "x-user-defined"},
      {"utf-7", std::nullopt},  {"latin-1", std::nullopt},       {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(route_batches::encoding_for_label(c.label), c.encoding) << c.label;
}

// The expected text is UTF-8 whatever the input encoding. With no content type, or with a label
// that resolves to nothing, the bytes are read as UTF-8, so the stray 0xFF becomes U+FFFD (EF BF
// BD).
TEST(PurposeCharset, DecodesWithReplacement) {
  struct Case {
    std::string bytes;
    std::optional<std::string> content_type;
    std::string text;
  };
  // Rows holding NUL bytes pass an explicit length, since a plain literal would end at the first
  // NUL. Literals are split where a letter after a hex escape would be taken as another hex digit,
  // as in "\xFE" "b". The eight-byte row is big-endian UTF-16: D83D DE00 is a surrogate pair for
  // U+1F600, while the lone D800 further down becomes U+FFFD. The replacement encoding turns any
  // non-empty input into one U+FFFD and leaves empty input empty.
  const std::vector<Case> cases = {
      {"batch", std::nullopt, "batch"},
      {"\xE9", "text/plain; charset=windows-1252", "\xC3\xA9"},
      {"\x80\x81", "text/plain; charset=\"ISO-8859-1\"", "\xE2\x82\xAC\xC2\x81"},
      {"b\xFFx", std::nullopt, "b\xEF\xBF\xBDx"},
      {"b\xFFx", "text/plain; charset=no-such-label", "b\xEF\xBF\xBDx"},
      // A byte-order mark wins over the declared charset and is dropped.
      {std::string("\xFF\xFE" "b\0a\0", 6), "text/plain; charset=windows-1252", "ba"},
      {std::string("\xFE\xFF\0b\xD8\x3D\xDE\x00", 8), std::nullopt, "b\xF0\x9F\x98\x80"},
      {"\xEF\xBB\xBF" "b", "text/plain; charset=utf-16le", "b"},
      {std::string("b\0\x00\xD8", 4), "text/plain;charset=utf-16le", "b\xEF\xBF\xBD"},
      {"\xC0\xE9", "text/plain; charset=koi8-r", "\xD1\x8E\xD0\x98"},
      {"\x82\xA0" "a\x82", "text/plain; charset=shift_jis", "\xE3\x81\x82" "a\xEF\xBF\xBD"},
      {"anything", "text/plain; charset=iso-2022-kr", "\xEF\xBF\xBD"},
      {"", "text/plain; charset=replacement", ""},
      {"\x80", "text/plain; charset=x-user-defined", "\xEF\x9E\x80"},
      // Unparsable parameters leave the default.
      {"\xE9", "text/plain; charset", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_text(c.bytes, c.content_type), c.text) << c.content_type.value_or("(none)");
  }
}

// An absent key reads as nullopt, but "after=" reads as an empty string, so callers can tell the
// two apart. Unknown keys are ignored even when repeated.
TEST(BatchListQuery, TypedFields) {
  auto none = route_batches::read_batch_list_query("");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->after, std::nullopt);
  EXPECT_EQ(none->limit, std::nullopt);
  auto both = route_batches::read_batch_list_query("after=b%201&limit=20&other=x&other=y");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->after, "b 1");
  EXPECT_EQ(both->limit, 20u);
  auto empty_after = route_batches::read_batch_list_query("after=&limit=4294967295");
  ASSERT_TRUE(empty_after);
  EXPECT_EQ(empty_after->after, "");
  EXPECT_EQ(empty_after->limit, 4294967295u);
}

// `limit` is an unsigned 32-bit decimal with an optional leading "+"; a "+"
// written raw in the query is a space.
TEST(BatchListQuery, LimitTexts) {
  struct Case {
    const char* query;
    std::optional<std::uint32_t> limit;
    const char* error;
  };
  // A sign with no digits reports an invalid digit, not an empty string. 4294967296 is 2^32, one
  // past the largest value. A repeated known key fails even when both values are equal.
  const Case cases[] = {
      {"limit=%2B5", 5u, nullptr},
      {"limit=%2B4294967295", 4294967295u, nullptr},
      {"limit=0", 0u, nullptr},
      {"limit=+1", std::nullopt, "limit: invalid digit found in string"},
      {"limit=%2B", std::nullopt, "limit: invalid digit found in string"},
      {"limit=%2B-1", std::nullopt, "limit: invalid digit found in string"},
      {"limit=%2B%2B1", std::nullopt, "limit: invalid digit found in string"},
      {"limit=-1", std::nullopt, "limit: invalid digit found in string"},
      {"limit=1.0", std::nullopt, "limit: invalid digit found in string"},
      {"limit=", std::nullopt, "limit: cannot parse integer from empty string"},
      {"limit=4294967296", std::nullopt, "limit: number too large to fit in target type"},
      {"limit=%2B4294967296", std::nullopt, "limit: number too large to fit in target type"},
      {"limit=1&limit=1", std::nullopt, "duplicate field `limit`"},
      {"after=a&after=b", std::nullopt, "duplicate field `after`"},
  };
  for (const Case& c : cases) {
    auto read = route_batches::read_batch_list_query(c.query);
    // A null error marks a row that must read; its limit is compared only then.
    if (c.error == nullptr) {
      ASSERT_TRUE(read) << c.query;
      EXPECT_EQ(read->limit, c.limit) << c.query;
    } else {
      ASSERT_FALSE(read) << c.query;
      EXPECT_EQ(read.error(), c.error) << c.query;
    }
  }
}

}  // namespace

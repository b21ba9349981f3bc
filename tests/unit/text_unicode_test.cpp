#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/unicode.h"

namespace {

TEST(TextUnicode, CountsAndCutsByCharacters) {
  struct Case {
    std::string s;
    std::size_t chars;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9t\xC3\xA9", 3},                // été
      {"\xE2\x80\xA6", 1},                     // U+2026
      {"\xF0\x9F\x98\x80x", 2},                // U+1F600 x
      {"\xFF\xFE", 2},                         // invalid bytes count one each
      {"\xE2\x80", 2},                         // truncated sequence
      {"\xED\xA0\x80", 3},                     // surrogate
      {"\xC0\xAF", 2},                         // overlong
  };
  for (const Case& c : cases) EXPECT_EQ(text::count_chars(c.s), c.chars) << c.s;
  EXPECT_EQ(text::prefix_bytes("\xC3\xA9t\xC3\xA9", 2), 3u);
  EXPECT_EQ(text::prefix_bytes("ab", 5), 2u);
  EXPECT_EQ(text::repair_utf8("a\xFF" "b\xE2\x80"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(text::repair_utf8("\xE2\x80\xA6"), "\xE2\x80\xA6");
}

TEST(TextUnicode, WhiteSpaceAndAlphanumericProperties) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                     U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(text::is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'\u200B', U'\u180E', U'\uFEFF', U'\u001F'}) {
    EXPECT_FALSE(text::is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Letters, marks with the Alphabetic property, and Nd/Nl/No numbers.
  for (char32_t c : {U'a', U'Z', U'0', U'\u00E9', U'\u00B2', U'\u0663', U'\u2160', U'\u4E2D', U'\u0345',
                     U'\u093E', U'\U0001D7CE', U'\u00AA'}) {
    EXPECT_TRUE(text::is_alphanumeric(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'_', U'-', U' ', U'@', U'[', U'`', U'{', U'\u00D7', U'\u2026', U'\u0301', U'\U0001F600',
                     U'\uFFFD'}) {
    EXPECT_FALSE(text::is_alphanumeric(c)) << static_cast<unsigned>(c);
  }
}

TEST(TextUnicode, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(text::trim_white_space(" \t\xC2\xA0" "a b\xE3\x80\x80\n"), "a b");
  EXPECT_EQ(text::trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero width space stays
  EXPECT_EQ(text::trim_white_space("   "), "");
  EXPECT_EQ(text::trim_end_white_space("a\x80 "), "a\x80");  // a stray continuation byte is kept
  EXPECT_EQ(text::trim_start_white_space("  x "), "x ");
}

}  // namespace

#pragma once
// UTF-8 text as Unicode scalar values: counting and cutting by characters,
// the White_Space property, and alphanumeric characters. Invalid UTF-8 never
// reads past the text: each invalid byte decodes as one U+FFFD.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes consumed, at least 1
};

// The scalar value that starts at byte `i` (< s.size()).
Decoded decode(std::string_view s, std::size_t i);
// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t code_point);

std::size_t count_chars(std::string_view s);

// The non-ASCII characters of UTF-8 text by their length, read from their
// lead bytes alone (for a valid text), and the width an interpreter that
// keeps a text at its widest character's width holds each character at.
struct Utf8Shape {
  std::uint64_t continuation = 0;  // bytes after a character's first
  std::uint64_t non_ascii = 0;     // characters past U+007F
  std::uint64_t short_wide = 0;    // of two bytes, past U+00FF
  std::uint64_t three = 0;         // of three bytes
  std::uint64_t four = 0;          // of four bytes
  // 1 (Latin-1), 2 or 4 bytes a character, as Python keeps a text.
  std::uint64_t width() const { return four > 0 ? 4 : (three > 0 || short_wide > 0) ? 2 : 1; }
};
Utf8Shape utf8_shape(std::string_view s);
// The byte length of the first `chars` characters (all of `s` when shorter).
std::size_t prefix_bytes(std::string_view s, std::size_t chars);
// `s` with every invalid byte replaced by U+FFFD.
std::string repair_utf8(std::string_view s);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// The Alphabetic property, or general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

std::string_view trim_white_space(std::string_view s);
std::string_view trim_start_white_space(std::string_view s);
std::string_view trim_end_white_space(std::string_view s);

namespace detail {
struct CodeRange {
  char32_t first;
  char32_t last;
};
extern const CodeRange kAlphanumericRanges[];
extern const std::size_t kAlphanumericRangeCount;
}  // namespace detail

}  // namespace text

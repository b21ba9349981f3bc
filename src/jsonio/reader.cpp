/*
 * Reads JSON text by pulling: callers ask for the value they expect at a single cursor, open an
 * object or array with its begin call, then ask for keys or elements until the answer is false.
 * Each open container has one byte on a stack that says whether it is an object and whether its
 * first entry is still to come. Reader methods report a fault by throwing a ReadFailure that
 * carries line, column and byte offset; compact_text turns that into a returned error. Validation
 * of UTF-8, surrogate escapes and number ranges lives here too, partly as free functions for use
 * without a reader.
 */
#include "jsonio/reader.h"

#include "jsonio/budget.h"
#include "jsonio/compact_json.h"
#include "jsonio/compact_json_writer.h"
#include "jsonio/number_literal.h"

#include "text/unicode.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace jsonio {

std::string Error::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The path grows from the inside out, each enclosing level putting itself in front. A fault in `b`
// of element 2 of `a` goes from `b` to `[2].b` to `a[2].b`.
void Error::within_key(std::string_view key) {
  // A dot goes only before a name; an index joins directly to what stands before it.
  if (!member.empty() && member.front() != '[') member.insert(member.begin(), '.');
  member.insert(0, key);
}

void Error::within_index(std::size_t index) {
  if (!member.empty() && member.front() != '[') member.insert(member.begin(), '.');
  member.insert(0, "[" + std::to_string(index) + "]");
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Gives the digit's value in either letter case, or -1 for a character that is no hex digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool leading_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool trailing_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A fault at `offset`, its line and column after the `consumed` bytes.
Error fault_at(std::string_view text, std::string message, std::size_t consumed, std::size_t offset) {
  Error e;
  e.message = std::move(message);
  // Callers pass `pos_ + 1` to include the offending byte, which can run past the end of the text,
  // so it is clamped.
  const std::size_t end = consumed > text.size() ? text.size() : consumed;
  e.line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  // Counts bytes, not characters. In `{"a" 1}` the missing colon is found at offset 5 with 6 bytes
  // consumed, so the column is 6, the 1-based place of the `1`. When the last consumed byte is a
  // newline the column is 0.
  e.column = end - line_start;
  e.offset = offset < text.size() ? offset : text.size();
  return e;
}

// Length of the valid UTF-8 sequence starting at s[i] (non-ASCII lead byte),
// or 0 when it is not valid.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size();
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // counts as invalid.
  auto cont = [&](std::size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so none of
  // them can lead; they fall through to the 0 at the end.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    // Below 90 the sequence would be an overlong form of a shorter one; the next test, above 8F
    // after F4, refuses code points past U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// `integer` matters only for a number, which the messages call either integer or floating point.
std::string_view kind_name(Kind k, bool integer) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return integer ? "integer" : "floating point";
    case Kind::String: return "string";
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    case Kind::End: return "end of input";
  }
  return "value";
}

}  // namespace

namespace {

// Whether a number literal that the conversion found out of range is too
// small rather than too large: the power of ten of its leading non-zero
// digit, plus its exponent, is negative. The literal already has the JSON
// grammar.
bool underflows(std::string_view lit) {
  // `digits` counts the digits seen, `point` is how many stand before the decimal point, and
  // `first` is the index of the first non-zero one. `0.001e-400` gives point 1 and first 3, so 1 -
  // 1 - 3 - 400 = -403: too small. `1e400` gives 1 - 1 - 0 + 400 = 400: too large.
  std::int64_t digits = 0;
  std::int64_t point = -1;
  std::int64_t first = -1;
  std::size_t i = lit[0] == '-' ? 1 : 0;
  for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
    if (lit[i] == '.') {
      point = digits;
      continue;
    }
    if (first < 0 && lit[i] != '0') first = digits;
    ++digits;
  }
  // A literal of zeros alone is not too small, whatever its exponent.
  if (first < 0) return false;
  // Without a decimal point, the point stands after the last digit.
  if (point < 0) point = digits;
  std::int64_t exponent = 0;
  bool negative = false;
  if (i < lit.size()) {
    ++i;
    // Compares the sign and steps past it in one go; a plus leaves `negative` false.
    if (lit[i] == '-' || lit[i] == '+') negative = lit[i++] == '-';
    // Saturates far past any double's range, whatever the digit count.
    for (; i < lit.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (lit[i] - '0'), 1'000'000'000);
  }
  return point - 1 - first + (negative ? -exponent : exponent) < 0;
}

}  // namespace

// The double of a number literal: a value too small for a double is finite
// and reads as zero of its sign; only one too large for it is refused.
bool to_double(std::string_view lit, double& d) {
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (p != lit.data() + lit.size()) return false;
  // std::from_chars gives the same error for too large and too small and leaves `d` untouched, so
  // the literal itself has to tell which it was.
  if (ec == std::errc::result_out_of_range && underflows(lit)) {
    d = lit[0] == '-' ? -0.0 : 0.0;
    return true;
  }
  return ec == std::errc() && std::isfinite(d);
}

// Whether an integer literal is one of the two 64-bit forms a value holds.
bool fits_64_bits(std::string_view lit) {
  const char* b = lit.data();
  const char* e = b + lit.size();
  // A minus sign picks the signed form, so the range runs from -2^63 to 2^64 - 1:
  // 18446744073709551615 fits, one more does not. The literal must not be empty, since its first
  // byte is read unchecked.
  if (lit[0] == '-') {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(b, e, v);
    return ec == std::errc() && p == e;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  return ec == std::errc() && p == e;
}

bool valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    // Gives 2 to 4 for a valid sequence, so the loop moves on by whole characters; 0 ends the
    // check.
    std::size_t len = utf8_sequence(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Scans the raw text from backslash to backslash without parsing it, and returns the first
// surrogate escape that is not part of a pair.
std::optional<Error> find_lone_surrogate(std::string_view text) {
  // The unit of the `\uXXXX` escape at `at`, if it is one.
  const auto unit_at = [&](std::size_t at) -> std::optional<std::uint32_t> {
    // The length test comes first, so asking for the unit after an escape that ends the text
    // simply finds none.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
      const int d = hex_digit(text[k]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  };
  for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
    const std::optional<std::uint32_t> unit = unit_at(i);
    if (!unit) {
      i += 2;  // another escape, or one the text's own reader refuses
      continue;
    }
    if (leading_surrogate(*unit)) {
      const std::optional<std::uint32_t> next = unit_at(i + 6);
      if (next && trailing_surrogate(*next)) {
        i += 12;
        continue;
      }
    }
    if (leading_surrogate(*unit) || trailing_surrogate(*unit)) {
      return fault_at(text, "lone surrogate in hex escape", i + 6, i);
    }
    i += 6;
  }
  return std::nullopt;
}

Reader::Reader(std::string_view text, ParseOptions options)
    : text_(text), options_(options), claim_base_(options.claim != nullptr ? options.claim->held() : 0) {}

// Always throws, and callers such as peek() rely on it not returning. `consumed` sets the line and
// column, while the cursor gives the offset.
void Reader::fail_at(std::string message, std::size_t consumed) const {
  throw ReadFailure{fault_at(text_, std::move(message), consumed, pos_)};
}

void Reader::fail(std::string message) const { fail_at(std::move(message), pos_); }

// scan_number has already moved past the literal. The column is therefore taken at its end and the
// offset at its start: for `[1e999]` that is column 6 and offset 1.
void Reader::fail_literal(std::string message, std::size_t start) {
  const std::size_t consumed = pos_;
  pos_ = start;
  fail_at(std::move(message), consumed);
}

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Skips whitespace and judges the value by its first byte alone, consuming none of it. `nul` is
// thus announced as null and refused later by expect_literal.
Kind Reader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return Kind::End;
  switch (text_[pos_]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default: break;
  }
  char c = text_[pos_];
  if (c == '-' || (c >= '0' && c <= '9')) return Kind::Number;
  fail_at("expected value", pos_ + 1);
}

// To be called once the outermost value has been read; whitespace is all that may follow it.
void Reader::expect_end() {
  skip_ws();
  if (pos_ < text_.size()) fail_at("trailing characters", pos_ + 1);
}

// Called with the cursor at the value that has the wrong type, since it looks at that value again
// to name it.
void Reader::fail_type(std::string_view expected) {
  Kind k = peek();
  // A text that ends here is reported as cut short, not as a value of the wrong type.
  if (k == Kind::End) fail("EOF while parsing a value");
  bool integer = false;
  if (k == Kind::Number) {
    std::size_t save = pos_;
    // Scanned only to tell integer from floating point. A malformed number fails inside the scan
    // with its own message instead.
    scan_number(integer);
    // Puts the cursor back, so that the fault lies at the start of the number.
    pos_ = save;
  }
  std::string msg = "invalid type: ";
  msg += kind_name(k, integer);
  msg += ", expected ";
  msg += expected;
  fail_at(std::move(msg), pos_ + 1);
}

void Reader::expect_literal(std::string_view word) {
  // substr shortens itself near the end of the text, so a cut-off word also lands in this branch.
  if (text_.substr(pos_, word.size()) != word) {
    // Point at the first byte that differs.
    std::size_t i = 0;
    while (pos_ + i < text_.size() && i < word.size() && text_[pos_ + i] == word[i]) ++i;
    // Text that ends inside the word, such as `tru`, is a premature end; `trux` fails at its `x`
    // as a wrong identifier.
    if (pos_ + i >= text_.size()) {
      pos_ += i;
      fail("EOF while parsing a value");
    }
    fail_at("expected ident", pos_ + i + 1);
  }
  // What follows the word is not looked at: the `x` of `nullx` is refused by the next call that
  // expects a comma, a closing bracket or the end.
  pos_ += word.size();
}

void Reader::read_null() {
  if (peek() != Kind::Null) fail_type("null");
  expect_literal("null");
}

bool Reader::read_bool(std::string_view expected) {
  if (peek() != Kind::Bool) fail_type(expected);
  if (text_[pos_] == 't') {
    expect_literal("true");
    return true;
  }
  expect_literal("false");
  return false;
}

// Appends to `out` without clearing it. It copies runs of plain ASCII in one piece and stops at
// each byte that needs a decision: a quote, a backslash, a control character or the start of a
// UTF-8 sequence.
void Reader::parse_string_into(std::string& out) {
  // At the opening quote.
  ++pos_;
  std::size_t n = text_.size();
  while (true) {
    std::size_t start = pos_;
    while (pos_ < n) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(text_.data() + start, pos_ - start);
    if (pos_ >= n) fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return;
    }
    // JSON allows control characters in strings only as escapes.
    if (c < 0x20) fail_at("control character (\\u0000-\\u001F) found while parsing a string", pos_ + 1);
    if (c >= 0x80) {
      std::size_t len = utf8_sequence(text_, pos_);
      if (len == 0) fail_at("invalid unicode code point", pos_ + 1);
      out.append(text_.data() + pos_, len);
      pos_ += len;
      continue;
    }
    // Escape.
    ++pos_;
    if (pos_ >= n) fail("EOF while parsing a string");
    // Moves past the escape letter as well, which is why the backslash is found at `pos_ - 2`
    // below.
    char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto read_hex4 = [&]() -> std::uint32_t {
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= n) fail("EOF while parsing a string");
            int d = hex_digit(text_[pos_]);
            // Here the cursor stands at the bad digit itself, so offset and column both point at
            // it.
            if (d < 0) fail_at("invalid escape", pos_ + 1);
            v = v * 16 + static_cast<std::uint32_t>(d);
            ++pos_;
          }
          return v;
        };
        // A fault found after the escape was read lies at its backslash.
        const std::size_t escape = pos_ - 2;
        // The column still counts everything read; only the offset goes back to the backslash.
        auto fail_escape = [&](std::string message) {
          const std::size_t consumed = pos_;
          pos_ = escape;
          fail_at(std::move(message), consumed);
        };
        std::uint32_t cp = read_hex4();
        // A trailing surrogate may only come second, and that place is read separately below, so
        // one met here has no partner.
        if (trailing_surrogate(cp)) fail_escape("lone leading surrogate in hex escape");
        if (leading_surrogate(cp)) {
          // The input may end anywhere in the escape that completes the pair.
          if (pos_ >= n || (text_[pos_] == '\\' && pos_ + 1 >= n)) {
            // Moved to the end, so that the reported column covers the whole remaining text.
            pos_ = n;
            fail("unexpected end of hex escape");
          }
          // Reading the byte after the backslash is within bounds: the test above has ruled out a
          // backslash that ends the text.
          if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u') fail("unexpected end of hex escape");
          pos_ += 2;
          std::uint32_t lo = read_hex4();
          if (!trailing_surrogate(lo)) fail_escape("lone leading surrogate in hex escape");
          // Each half carries ten bits: d83d and de00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        text::append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        // Steps back to the escape letter, so that offset and column name it.
        --pos_;
        fail_at("invalid escape", pos_ + 1);
    }
  }
}

// Returns a view into the text when the string needs no decoding, otherwise into `scratch_`. The
// latter holds only until the next string is decoded there, so callers must use or copy the view
// before reading on.
std::string_view Reader::parse_string_view() {
  // Fast path: plain ASCII and valid UTF-8 without escapes is viewed in place.
  std::size_t n = text_.size();
  std::size_t i = pos_ + 1;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text_[i]);
    if (c == '"') {
      std::string_view out = text_.substr(pos_ + 1, i - pos_ - 1);
      pos_ = i + 1;
      return out;
    }
    // The cursor has not moved yet, so the slow path starts over at the opening quote; it decodes
    // the escapes or raises the exact fault. A string that lacks its closing quote gets there too.
    if (c == '\\' || c < 0x20) break;
    if (c >= 0x80) {
      std::size_t len = utf8_sequence(text_, i);
      if (len == 0) break;
      i += len;
      continue;
    }
    ++i;
  }
  scratch_.clear();
  parse_string_into(scratch_);
  return scratch_;
}

std::string Reader::read_string(std::string_view expected) {
  if (peek() != Kind::String) fail_type(expected);
  std::string out;
  parse_string_into(out);
  return out;
}

// Checks the JSON number grammar and leaves the cursor on the first byte after the literal; the
// value is not converted. A fraction or an exponent makes it no integer, so `1.0` and `1e2` both
// count as floating point.
std::string_view Reader::scan_number(bool& integer) {
  std::size_t start = pos_;
  std::size_t n = text_.size();
  integer = true;
  if (pos_ < n && text_[pos_] == '-') ++pos_;
  if (pos_ >= n) fail("EOF while parsing a value");
  if (text_[pos_] == '0') {
    ++pos_;
    // JSON forbids leading zeros, so `01` fails at the `1`, while `0`, `0.5` and `0e1` pass.
    if (pos_ < n && text_[pos_] >= '0' && text_[pos_] <= '9') fail_at("invalid number", pos_ + 1);
  } else if (text_[pos_] >= '1' && text_[pos_] <= '9') {
    while (pos_ < n && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  } else {
    fail_at("invalid number", pos_ + 1);
  }
  if (pos_ < n && text_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (pos_ >= n) fail("EOF while parsing a value");
    if (!(text_[pos_] >= '0' && text_[pos_] <= '9')) fail_at("invalid number", pos_ + 1);
    while (pos_ < n && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) fail("EOF while parsing a value");
    if (!(text_[pos_] >= '0' && text_[pos_] <= '9')) fail_at("invalid number", pos_ + 1);
    while (pos_ < n && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

std::uint64_t Reader::read_u64(std::string_view expected, std::uint64_t max) {
  if (peek() != Kind::Number) fail_type(expected);
  std::size_t save = pos_;
  bool integer = false;
  std::string_view lit = scan_number(integer);
  if (!integer) {
    // fail_type looks at the value again, so the cursor must be back at its start.
    pos_ = save;
    fail_type(expected);
  }
  // "-0" is zero, as a parsed tree holds it: the text and the value of one
  // document read alike.
  if (lit == "-0") return 0;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // Past this test the value is at most `max`. Other negative literals, and those beyond 64 bits,
  // fail with the same message as one above `max`.
  if (lit[0] == '-' || ec != std::errc() || p != lit.data() + lit.size() || v > max) {
    fail_literal(std::string("invalid value: integer, expected ") + std::string(expected), save);
  }
  return v;
}

// Works like read_u64 with a lower bound as well. `-0` needs no case of its own here, since the
// signed conversion yields 0.
std::int64_t Reader::read_i64(std::string_view expected, std::int64_t min, std::int64_t max) {
  if (peek() != Kind::Number) fail_type(expected);
  std::size_t save = pos_;
  bool integer = false;
  std::string_view lit = scan_number(integer);
  if (!integer) {
    pos_ = save;
    fail_type(expected);
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (ec != std::errc() || p != lit.data() + lit.size() || v < min || v > max) {
    fail_literal(std::string("invalid value: integer, expected ") + std::string(expected), save);
  }
  return v;
}

double Reader::read_f64(std::string_view expected) {
  if (peek() != Kind::Number) fail_type(expected);
  const std::size_t save = pos_;
  bool integer = false;
  std::string_view lit = scan_number(integer);
  double d = 0;
  // Integers are taken too and converted. `1e-400` reads as zero, while `1e400` is refused.
  if (!to_double(lit, d)) fail_literal("number out of range", save);
  return d;
}

void Reader::begin_object(std::string_view expected) {
  if (peek() != Kind::Object) fail_type(expected);
  // Checks the depth before the bracket is consumed, so a fault points at the bracket.
  enter();
  ++pos_;
  // Taken off again by the next_key call that returns false, so an object has to be read to its
  // end before the reader goes on outside it.
  firsts_.push_back(kFirst | kObject);
}

bool Reader::next_key(std::string& key) {
  std::string_view view;
  if (!next_key_view(view)) return false;
  // Copied, so that the key outlives the strings read after it, unlike the view from
  // next_key_view.
  key.assign(view.data(), view.size());
  return true;
}

// Between two calls the caller must read or skip the member's value, because the next call expects
// a comma or the closing brace at the cursor.
bool Reader::next_key_view(std::string_view& key) {
  skip_ws();
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  bool first = (firsts_.back() & kFirst) != 0;
  if (text_[pos_] == '}') {
    ++pos_;
    // The stack and the depth count go down together, as they went up together in begin_object.
    firsts_.pop_back();
    --depth_;
    return false;
  }
  if (!first) {
    if (text_[pos_] != ',') fail_at("expected `,` or `}`", pos_ + 1);
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) fail("EOF while parsing an object");
    // Checked on its own so that `{"a":1,}` is reported as a trailing comma, not as a key that is
    // no string.
    if (text_[pos_] == '}') fail_at("trailing comma", pos_ + 1);
  }
  // Clears the first-entry mark and keeps the object mark; from here on a comma is required.
  firsts_.back() = static_cast<char>(firsts_.back() & ~kFirst);
  if (text_[pos_] != '"') fail_at("key must be a string", pos_ + 1);
  key = parse_string_view();
  skip_ws();
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  if (text_[pos_] != ':') fail_at("expected `:`", pos_ + 1);
  ++pos_;
  return true;
}

void Reader::begin_array(std::string_view expected) {
  if (peek() != Kind::Array) fail_type(expected);
  enter();
  ++pos_;
  firsts_.push_back(kFirst);
}

// On true the cursor stands where the element should start, but the element itself is unchecked:
// `[,1]` passes here and fails when the element is read.
bool Reader::next_element() {
  skip_ws();
  if (pos_ >= text_.size()) fail("EOF while parsing a list");
  bool first = (firsts_.back() & kFirst) != 0;
  if (text_[pos_] == ']') {
    ++pos_;
    firsts_.pop_back();
    --depth_;
    return false;
  }
  if (!first) {
    if (text_[pos_] != ',') fail_at("expected `,` or `]`", pos_ + 1);
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) fail("EOF while parsing a list");
    if (text_[pos_] == ']') fail_at("trailing comma", pos_ + 1);
  }
  firsts_.back() = static_cast<char>(firsts_.back() & ~kFirst);
  return true;
}

void Reader::fail_wide_integer(std::size_t start) {
  try {
    fail_literal("integer out of range", start);
  } catch (ReadFailure& f) {
    // Caught by reference and thrown on with a bare `throw`, so the mark travels with the same
    // error and tells this fault apart from others.
    f.error.wide_integer = true;
    throw;
  }
}

void Reader::enter() {
  // Raised before it is compared, so exactly `max_depth` levels may be open: with a limit of 2,
  // the third bracket of `[[[` fails.
  if (++depth_ > options_.max_depth) fail_at("recursion limit exceeded", pos_ + 1);
}

void Reader::skip() { skip_into(nullptr); }

void Reader::skip_into(std::string* out) {
  // Validates what it skips, so a skipped member cannot hide a syntax error.
  // Iterative: each level of nesting costs a byte of `firsts_`, not a frame
  // of the call stack.
  const std::size_t outer = firsts_.size();
  // The first pass reads the value itself. A scalar leaves the stack as it was and ends the loop;
  // a container adds a level, and the loop runs until that level is gone. With `out` set, `{"a":
  // [1, 2.50]}` becomes `{"a":[1,2.5]}`.
  do {
    if (firsts_.size() > outer) {
      const bool object = (firsts_.back() & kObject) != 0;
      // Has to be read before the next call, which clears the mark or removes the level; it
      // decides below whether a comma is written.
      const bool first = (firsts_.back() & kFirst) != 0;
      std::string_view key;
      const bool more = object ? next_key_view(key) : next_element();
      if (out != nullptr) {
        if (!more) {
          out->push_back(object ? '}' : ']');
        } else {
          if (!first) out->push_back(',');
          if (object) {
            // The key is written at once, while its view still holds; reading the value may
            // overwrite the buffer behind it.
            append_json_string(*out, key);
            out->push_back(':');
          }
        }
      }
      // In a do-while loop `continue` goes to the condition, so closing the outermost container
      // ends the loop.
      if (!more) continue;
    }
    switch (peek()) {
      case Kind::Null:
        expect_literal("null");
        if (out != nullptr) out->append("null");
        break;
      case Kind::Bool: {
        const bool b = read_bool();
        if (out != nullptr) out->append(b ? "true" : "false");
        break;
      }
      case Kind::String:
        if (out != nullptr) {
          append_json_string(*out, parse_string_view());
        } else {
          // Decoded only to be checked; clearing the shared buffer first keeps it from growing
          // with each skipped string.
          scratch_.clear();
          parse_string_into(scratch_);
        }
        break;
      case Kind::Number: {
        const std::size_t start = pos_;
        bool integer = false;
        const std::string_view lit = scan_number(integer);
        // Tested whether or not text is being written, so skipping and copying refuse the same
        // integers.
        if (refuse_wide_integers_ && integer && !fits_64_bits(lit)) fail_wide_integer(start);
        if (out != nullptr) append_number(*out, lit, integer, start);
        break;
      }
      case Kind::Array:
        begin_array();
        if (out != nullptr) out->push_back('[');
        break;
      case Kind::Object:
        begin_object();
        if (out != nullptr) out->push_back('{');
        break;
      case Kind::End: fail("EOF while parsing a value");
    }
  } while (firsts_.size() > outer);
}

void Reader::append_number(std::string& out, std::string_view lit, bool integer, std::size_t start) {
  // As the tree holds it and the writer writes it, but for an integer past
  // 64 bits: its digits as written, which a double would round.
  if (integer && fits_64_bits(lit)) {
    char buf[24];
    std::to_chars_result r{};
    // `-0` takes this branch as well and comes out as `0`.
    if (lit[0] == '-') {
      std::int64_t v = 0;
      std::from_chars(lit.data(), lit.data() + lit.size(), v);
      r = std::to_chars(buf, buf + sizeof buf, v);
    } else {
      std::uint64_t v = 0;
      std::from_chars(lit.data(), lit.data() + lit.size(), v);
      r = std::to_chars(buf, buf + sizeof buf, v);
    }
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
    return;
  }
  if (integer) {
    // 18446744073709551616 keeps all its digits here; as a double it would come out as
    // 1.8446744073709552e+19.
    out.append(lit);
    return;
  }
  double d = 0;
  if (!to_double(lit, d)) fail_literal("number out of range", start);
  char buf[40];
  // Rewritten in the writer's form: `1E2` becomes `100.0`.
  out.append(buf, detail::format_double(buf, d));
}

Result<std::string> compact_text(std::string_view text, ParseOptions options) {
  try {
    Reader r(text, options);
    std::string out;
    // A starting size, not a bound: the result is usually no longer than the text, but `1e15`
    // grows to `1000000000000000.0`.
    out.reserve(text.size());
    r.skip_into(&out);
    // Without this, text after the first value, as in `{} x`, would be dropped unnoticed.
    r.expect_end();
    return out;
  } catch (ReadFailure& f) {
    // Only read faults become a returned error; other exceptions, such as a failed allocation,
    // pass through to the caller.
    return common::unexpected(std::move(f.error));
  }
}

}  // namespace jsonio

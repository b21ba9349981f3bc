#include "capture/relay/json_shape.h"

#include <cstring>

#include "capture/relay/names.h"
#include "text/form.h"
#include "text/unicode.h"

namespace capture::relay {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::size_t skip_blanks(std::string_view text, std::size_t i) {
  while (i < text.size() && blank(text[i])) ++i;
  return i;
}

std::size_t value_start(std::string_view text) {
  return skip_blanks(text, text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0);
}

// One past a string literal's closing quote, or the text's end when it was
// cut inside it.
std::size_t literal_end(std::string_view text, std::size_t open, bool& closed) {
  closed = false;
  // Quote by quote: one that an odd run of backslashes precedes is escaped.
  for (std::size_t from = open + 1; from < text.size();) {
    const void* found = std::memchr(text.data() + from, '"', text.size() - from);
    if (found == nullptr) break;
    const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    std::size_t run = 0;
    while (quote - run > open + 1 && text[quote - run - 1] == '\\') ++run;
    if (run % 2 == 0) {
      closed = true;
      return quote + 1;
    }
    from = quote + 1;
  }
  return text.size();
}

bool number_byte(char c) { return ascii_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// A scalar that is no string: a number, or true, false or null (or the
// start of one, where the text was cut). Any other word is prose.
std::size_t scalar_end(std::string_view text, std::size_t at) {
  std::size_t end = at;
  if (ascii_digit(text[at]) || text[at] == '-') {
    while (end < text.size() && number_byte(text[end])) ++end;
    return end;
  }
  while (end < text.size() && ascii_alnum(text[end])) ++end;
  const std::string_view word = text.substr(at, end - at);
  for (std::string_view literal : {"true", "false", "null"}) {
    if (word == literal || (end == text.size() && literal.starts_with(word))) return end;
  }
  return at;
}

// Bytes that end a stretch of prose inside a container: the next value or
// the container's own punctuation.
bool structural(char c) { return c == '"' || c == '{' || c == '}' || c == '[' || c == ']' || c == ','; }

// Containers nested deeper than any request's are read as prose: the
// shape's memory stays a few bytes per byte of text, not per bracket.
constexpr std::size_t kDeepest = 512;

// One past the container that opens at `at` (its strings skipped), or the
// text's end.
std::size_t container_end(std::string_view text, std::size_t at) {
  std::size_t depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      bool closed = false;
      i = literal_end(text, i, closed) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

}  // namespace

bool json_looking(std::string_view text) {
  if (text.size() >= kNoShape) return false;
  const std::size_t at = value_start(text);
  return at < text.size() && (text[at] == '{' || text[at] == '[' || text[at] == '"');
}

namespace {

// The first object or array written at or after `from`: a "{" or "[" whose
// next byte past blanks opens a value or closes it ("[redacted]" and a
// Markdown link's "[docs]" are prose).
std::size_t next_opening(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find_first_of("{[", from); at != std::string_view::npos;
       at = text.find_first_of("{[", at + 1)) {
    const std::size_t next = skip_blanks(text, at + 1);
    if (next == text.size()) return at;
    const char c = text[next];
    if (c == '"' || c == '{' || c == '[' || c == '}' || c == ']' || ascii_digit(c) || c == '-') return at;
  }
  return text.size();
}

}  // namespace

bool holds_json(std::string_view text) { return text.size() < kNoShape && next_opening(text, 0) < text.size(); }

void read_shapes(std::string_view text, Shapes& out) {
  out.nodes.clear();
  out.roots.clear();
  out.prose.clear();
  out.names.clear();
  const std::size_t n = text.size();
  enum class Expect : std::uint8_t { Key, Colon, Value, Comma };
  struct Open {
    std::uint32_t node;
    std::uint32_t last = kNoShape;
    Expect expect;
    std::uint32_t key_begin = 0;
    std::uint32_t key_end = 0;
  };
  std::vector<Open> open;
  std::uint32_t last_root = kNoShape;

  // Adds a node as the next child of the innermost open container (a
  // member under its pending name), or as the next root.
  auto add = [&](Shape shape) {
    const auto index = static_cast<std::uint32_t>(out.nodes.size());
    std::uint32_t* last = &last_root;
    if (!open.empty()) {
      Open& parent = open.back();
      if (out.nodes[parent.node].kind == Shape::Kind::Object) {
        shape.key_begin = parent.key_begin;
        shape.key_end = parent.key_end;
      }
      last = &parent.last;
      if (*last == kNoShape) out.nodes[parent.node].first = index;
    } else {
      out.roots.push_back(index);
    }
    if (*last != kNoShape) out.nodes[*last].next = index;
    *last = index;
    out.nodes.push_back(shape);
    return index;
  };
  // Reads the value at `pos`; false when no value starts there.
  std::size_t pos = value_start(text);
  const std::size_t start = pos;  // a string is read as a value only here
  auto value = [&]() {
    const char c = text[pos];
    Shape shape;
    shape.begin = static_cast<std::uint32_t>(pos);
    if ((c == '{' || c == '[') && open.size() >= kDeepest) {
      const std::size_t end = container_end(text, pos);
      out.prose.push_back({pos, end});
      pos = end;
      return true;
    }
    if (c == '{' || c == '[') {
      shape.kind = c == '{' ? Shape::Kind::Object : Shape::Kind::Array;
      shape.end = static_cast<std::uint32_t>(n);  // until it is closed
      const std::uint32_t index = add(shape);
      open.push_back({index, kNoShape, c == '{' ? Expect::Key : Expect::Value});
      ++pos;
      return true;
    }
    std::size_t end = pos;
    if (c == '"') {
      shape.kind = Shape::Kind::String;
      end = literal_end(text, pos, shape.closed);
    } else {
      shape.kind = Shape::Kind::Scalar;
      end = scalar_end(text, pos);
      if (end == pos) return false;
    }
    shape.end = static_cast<std::uint32_t>(end);
    add(shape);
    pos = end;
    return true;
  };
  auto stray = [&]() {
    const std::size_t from = pos;
    do ++pos;
    while (pos < n && !structural(text[pos]));
    out.prose.push_back({from, pos});
  };

  while ((pos = skip_blanks(text, pos)) < n) {
    if (open.empty()) {
      // At the top, prose up to the next object or array (a line of JSON
      // lines, the JSON after a log line's prefix or an event's "data:").
      if (pos != start || text[pos] != '"') {
        const std::size_t next = next_opening(text, pos);
        if (next > pos) out.prose.push_back({pos, next});
        pos = next;
        if (pos == n) break;
      }
      if (!value()) {
        out.prose.push_back({pos, n});
        break;
      }
      continue;
    }
    const char c = text[pos];
    Open& top = open.back();
    if (c == '}' || c == ']') {
      // Whichever bracket it is, it closes the innermost container.
      out.nodes[top.node].end = static_cast<std::uint32_t>(pos + 1);
      open.pop_back();
      ++pos;
      continue;
    }
    const bool object = out.nodes[top.node].kind == Shape::Kind::Object;
    switch (top.expect) {
      case Expect::Key:
        if (c == '"') {
          bool closed = false;
          const std::size_t end = literal_end(text, pos, closed);
          top.key_begin = static_cast<std::uint32_t>(pos);
          top.key_end = static_cast<std::uint32_t>(end);
          out.names.push_back({pos, end});
          top.expect = Expect::Colon;
          pos = end;
        } else if (c == ',') {
          ++pos;
        } else {
          stray();
        }
        break;
      case Expect::Colon:
        // A name with no colon after it names nothing.
        if (c == ':') {
          top.expect = Expect::Value;
          ++pos;
        } else {
          top.expect = Expect::Key;
        }
        break;
      case Expect::Value:
        if (c == ',') {
          top.expect = object ? Expect::Key : Expect::Value;
          ++pos;
          break;
        }
        // Set before the value, which may open a container of its own.
        top.expect = Expect::Comma;
        if (!value()) {
          open.back().expect = Expect::Value;
          stray();
        }
        break;
      case Expect::Comma:
        if (c == ',') {
          top.expect = object ? Expect::Key : Expect::Value;
          ++pos;
        } else if (object ? c == '"' : (c == '"' || c == '{' || c == '[' || ascii_digit(c) || c == '-')) {
          // A comma left out.
          top.expect = object ? Expect::Key : Expect::Value;
        } else {
          stray();
        }
        break;
    }
  }
}

Shapes read_shapes(std::string_view text) {
  Shapes out;
  read_shapes(text, out);
  return out;
}

void read_literal(std::string_view json, std::uint32_t begin, std::uint32_t end, Literal& out) {
  out.text.clear();
  out.source.clear();
  auto put = [&](std::string_view bytes, std::size_t from) {
    out.text.append(bytes);
    out.source.insert(out.source.end(), bytes.size(), static_cast<std::uint32_t>(from));
  };
  // Four hex digits at `at`, or -1.
  auto hex4 = [&](std::size_t at) -> long {
    if (at + 4 > end) return -1;
    long v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const int d = text::hex_value(json[k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  std::size_t i = begin + 1;
  while (i < end && json[i] != '"') {
    if (json[i] != '\\') {
      // A run of plain bytes at once: each keeps its own position.
      const std::size_t from = i;
      while (i < end && json[i] != '"' && json[i] != '\\') ++i;
      out.text.append(json.substr(from, i - from));
      for (std::size_t k = from; k < i; ++k) out.source.push_back(static_cast<std::uint32_t>(k));
      continue;
    }
    if (i + 1 >= end) break;  // cut inside the escape
    const char e = json[i + 1];
    std::string bytes;
    std::size_t length = 2;
    switch (e) {
      case 'b': bytes = "\b"; break;
      case 'f': bytes = "\f"; break;
      case 'n': bytes = "\n"; break;
      case 'r': bytes = "\r"; break;
      case 't': bytes = "\t"; break;
      case 'u': {
        long unit = hex4(i + 2);
        if (unit < 0) {
          bytes = "u";
          break;
        }
        length = 6;
        char32_t code = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 7 < end && json[i + 6] == '\\' && json[i + 7] == 'u') {
          const long low = hex4(i + 8);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
            length = 12;
          }
        }
        // Half a pair alone reads as the replacement character.
        if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
        text::append_utf8(bytes, code);
        break;
      }
      default: bytes.assign(1, e); break;
    }
    put(bytes, i);
    i += length;
  }
  out.source.push_back(static_cast<std::uint32_t>(std::min<std::size_t>(i, end)));
}

std::string literal_text(std::string_view json, std::uint32_t begin, std::uint32_t end) {
  Literal literal;
  read_literal(json, begin, end, literal);
  return std::move(literal.text);
}

}  // namespace capture::relay

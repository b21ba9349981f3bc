#pragma once
// A JSON text as its shape tells it, read as far as it goes: which value
// stands where, which name each member has, where each string's bytes are.
// What a strict reader refuses is read as a client's reader would take it
// (a name given twice is two members, a lone "\ud83d" escape is one
// character, a byte-order mark is no value), and a text cut short or
// broken still tells the members before the fault and after it: a missing
// comma is supplied, a stray byte is skipped as prose, an open container
// ends with the text. Linear in the text; no tree of values is built, and a
// container nested past any request's depth (512) is read as prose.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture/relay/text_reading.h"

namespace capture::relay {

inline constexpr std::uint32_t kNoShape = UINT32_MAX;

struct Shape {
  enum class Kind : std::uint8_t { Object, Array, String, Scalar };
  Kind kind = Kind::Scalar;
  bool closed = false;  // a string whose closing quote was read
  std::uint32_t begin = 0;  // the value's bytes
  std::uint32_t end = 0;
  std::uint32_t key_begin = 0;  // a member's name literal; key_end 0: an element
  std::uint32_t key_end = 0;
  std::uint32_t first = kNoShape;  // the first member or element
  std::uint32_t next = kNoShape;   // the next sibling
};

struct Shapes {
  std::vector<Shape> nodes;
  std::vector<std::uint32_t> roots;  // one per value written at the top, in order
  std::vector<Span> prose;           // bytes that are no part of a value
  // Every name literal, whether a value followed it or not (a name with no
  // colon after it names nothing: in a broken text, it may be prose).
  std::vector<Span> names;
};

// Whether `text` is read by its shape: its first byte past a byte-order
// mark and blanks opens an object, an array or a string. Texts past 4 GiB
// are not (a relayed body is at most 4 MiB).
bool json_looking(std::string_view text);
// Whether any object or array may be written in `text`.
bool holds_json(std::string_view text);
// The shape of a text: the values written at its top (a value it opens
// with, and each object or array after it, as in JSON lines or JSON after
// a prefix), and the prose around them.
Shapes read_shapes(std::string_view text);
// The same into `out`, whose storage is reused.
void read_shapes(std::string_view text, Shapes& out);

// A string literal's text, its escapes read as a lenient reader reads them,
// with where in the JSON text each byte of it was written.
struct Literal {
  std::string text;
  // source[i]: the offset of the character text[i] belongs to;
  // source[text.size()]: where the literal's content ends.
  std::vector<std::uint32_t> source;
};
void read_literal(std::string_view json, std::uint32_t begin, std::uint32_t end, Literal& out);
// A member's name, read the same way.
std::string literal_text(std::string_view json, std::uint32_t begin, std::uint32_t end);

}  // namespace capture::relay

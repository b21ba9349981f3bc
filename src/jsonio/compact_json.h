#pragma once
// The one JSON writer: compact text, members in insertion order, minimal
// escaping, UTF-8 copied unchanged, doubles in their shortest round-trip form.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace jsonio {

// What a tree borrows instead of holding a copy of it: the tree holds a null
// at each lent place, and the writer writes what is lent there instead, so
// that a text shown in several frames (an answer's whole text, in each
// frame that closes it) is written from where it is kept, never copied into
// a tree first. A place is the address of that null, which stays while the
// object or array holding it gains no members (moving the tree keeps it).
class Lent {
 public:
  // A JSON string of `text`.
  void text(const boost::json::value* place, std::string_view text);
  void value(const boost::json::value* place, const boost::json::value& value);
  // A JSON array of `values`.
  void values(const boost::json::value* place, std::span<const boost::json::value> values);

  using Shown = std::variant<std::string_view, const boost::json::value*, std::span<const boost::json::value>>;
  // What is lent at `place`, or none.
  const Shown* at(const boost::json::value* place) const;

 private:
  void add(const boost::json::value* place, Shown shown);

  // By place, sorted when first looked into: a tree of many items finds
  // each of its places in a few steps.
  mutable std::vector<std::pair<const boost::json::value*, Shown>> places_;
  mutable bool sorted_ = true;
};

// Compact JSON text of `value`.
std::string compact_json(const boost::json::value& value);
// Appends the compact JSON text of `value` to `out`.
void append_compact_json(std::string& out, const boost::json::value& value);
// Byte length of compact_json(value), computed without building the text.
std::size_t compact_json_size(const boost::json::value& value);
// The same with what `lent` lends written at its places.
void append_compact_json(std::string& out, const boost::json::value& value, const Lent& lent);
std::size_t compact_json_size(const boost::json::value& value, const Lent& lent);

// Pieces for writers that emit JSON by hand.
void append_json_string(std::string& out, std::string_view text);  // with quotes
std::size_t json_string_size(std::string_view text);                // with quotes
// A JSON text carried as one JSON string, with each of its non-ASCII
// characters escaped in its own JSON (`\uXXXX`, a surrogate pair past
// U+FFFF): the string reads back as a JSON text of the same values, all
// ASCII. Only for JSON text, whose non-ASCII characters lie in its strings.
void append_ascii_json_string(std::string& out, std::string_view json_text);  // with quotes
std::size_t ascii_json_string_size(std::string_view json_text);                // with quotes
void append_json_double(std::string& out, double d);
std::size_t json_double_size(double d);

}  // namespace jsonio

#pragma once
// The one JSON writer: compact text, members in insertion order, minimal
// escaping, UTF-8 copied unchanged, doubles in their shortest round-trip form.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace jsonio {

// Compact JSON text of `value`.
std::string compact_json(const boost::json::value& value);
// Appends the compact JSON text of `value` to `out`.
void append_compact_json(std::string& out, const boost::json::value& value);
// Byte length of compact_json(value), computed without building the text.
std::size_t compact_json_size(const boost::json::value& value);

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

#pragma once
// Storable JSON: capture keeps what clients and hosts sent, and the stored
// form may neither lose digits nor hold U+0000. These tests and rewrites
// decide when the exact source text must be kept beside a stored value.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace capture::response {

// A number the reader could only hold as a double, at least 2^64 or at most
// -2^63 (those digits would be lost), anywhere in the value.
bool contains_wide_number(const boost::json::value& value);

// U+0000 in any string or object key, at any depth.
bool contains_nul(const boost::json::value& value);

// `s` with every U+0000 replaced by U+FFFD, as `normalize` writes a string.
std::string replace_nul(std::string_view s);

// Replaces every U+0000 in strings and keys by U+FFFD, in place. A renamed
// key leaves its place to the object's last member and is appended under its
// new name; a name already taken gets "~1", "~2", ... appended.
void normalize(boost::json::value& value);

// With U+0000 somewhere: the value's compact text as it stands (U+0000
// escaped), after which the value is normalised. Otherwise nothing, and the
// value is untouched.
std::optional<std::string> lossless_projection(boost::json::value& value);

}  // namespace capture::response

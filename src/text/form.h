#pragma once
// Form decoding of a URL query's names and values.

#include <string>
#include <string_view>

namespace text {

// The value of one hexadecimal digit, either case; -1 for any other byte.
int hex_value(char c);

// "+" becomes a blank and each valid percent-escape its byte; anything else,
// a stray "%" included, stays as written.
std::string form_decode(std::string_view text);

}  // namespace text

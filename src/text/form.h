#pragma once
// Form decoding of a URL query's names and values.

#include <string>
#include <string_view>

namespace text {

// "+" becomes a blank and each valid percent-escape its byte; anything else,
// a stray "%" included, stays as written.
std::string form_decode(std::string_view text);

}  // namespace text

#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/").

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// Padded Base64 text of `bytes`.
std::string base64_encode(std::string_view bytes);
// The length of that text.
std::size_t base64_length(std::size_t bytes);
// Appends that text to `out` (room for it is made once, unless the caller
// already reserved it).
void base64_append(std::string& out, std::string_view bytes);
// Strict decoding: length a multiple of four, padding required and only at
// the end, no white space, and no stray bits in the last group. None when
// the text breaks any of these.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace common

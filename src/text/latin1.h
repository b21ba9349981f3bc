#pragma once
// Text as Latin-1 bytes: one byte per character, the character's code for
// U+0000 to U+00FF and "?" for anything above.

#include <string>
#include <string_view>

namespace text {

std::string latin1_bytes(std::string_view utf8);

}  // namespace text

#pragma once
// Number literals of a JSON text, already of the JSON grammar, as the
// reader and the tree builder take them.

#include <string_view>

namespace jsonio {

// The double of a number literal: a value too small for a double is finite
// and reads as zero of its sign; only one too large for it is refused.
bool to_double(std::string_view lit, double& d);

// Whether an integer literal is one of the two 64-bit forms a value holds.
bool fits_64_bits(std::string_view lit);

}  // namespace jsonio

#pragma once
// The one filter for outside tokens (provider event types, item types, tool
// names, the names of a record's members) that are echoed into messages and
// diagnostics: identifiers pass, anything else becomes "non-identifier", so
// outside text cannot ride along.

#include <string>
#include <string_view>

namespace text {

inline constexpr std::string_view kNonIdentifier = "non-identifier";

// 1 to 64 bytes, each an ASCII letter, digit, '-', '.' or '_'.
bool is_wire_token(std::string_view token);
// The token when it is a wire token, else "non-identifier".
std::string bounded_wire_token(std::string_view token);

}  // namespace text

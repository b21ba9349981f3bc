#pragma once
// The one filter for provider tokens (event types, item types, tool names)
// that are echoed into messages and diagnostics: identifiers pass, anything
// else becomes "non-identifier", so provider text cannot ride along.

#include <string>
#include <string_view>

namespace events {

inline constexpr std::string_view kNonIdentifier = "non-identifier";

// 1 to 64 bytes, each an ASCII letter, digit, '-', '.' or '_'.
bool is_wire_token(std::string_view token);
// The token when it is a wire token, else "non-identifier".
std::string bounded_wire_token(std::string_view token);

}  // namespace events

#pragma once
// Makes provider-supplied text safe to show: identifier-like words become
// "[redacted]" (words on the caller's exempt list stay) and the line is cut
// to 240 characters.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dialects {

inline constexpr std::size_t kMaxDetailChars = 240;

// Texts that are never masked, compared with a word's core ignoring ASCII case.
using ExemptList = std::span<const std::string>;

// Masks word by word (split at single spaces, so spacing is kept) and cuts the
// result to 239 characters and "…" when it is longer than 240 characters.
std::string bounded_masked_line(std::string_view text, ExemptList exempt);

// One line of provider text: trimmed, refused when it holds line breaks or
// other control or unusual space characters, runs of spaces and tabs joined
// to one space, then masked and bounded.
std::optional<std::string> sanitized_detail(std::string_view text, ExemptList exempt);

// At least one ASCII digit and one ASCII letter: a request id, an account or
// key reference.
bool carries_provider_identifier(std::string_view core);

}  // namespace dialects

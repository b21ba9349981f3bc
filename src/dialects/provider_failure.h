#pragma once
// Failures a provider declares inside its stream (an error frame, an error
// object): classified, with a short detail text that is safe to log and show.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialects/masking.h"

namespace dialects {

// "{token}: {line}", either alone, or none: the code as a bounded wire token,
// and the message's first line with white space runs joined and identifiers
// masked (words in `masked_texts` stay); at most 240 characters.
std::optional<std::string> provider_error_detail(std::optional<std::string_view> code,
                                                 std::optional<std::string_view> message,
                                                 const std::vector<std::string>& masked_texts);

// The "provider_declared_failure" diagnostic.
void log_provider_declared_failure(std::string_view dialect_name, std::string_view detail);

}  // namespace dialects

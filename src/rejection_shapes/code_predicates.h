#pragma once
// Predicates over the error code a provider puts into an error body or a
// stream error.

#include <optional>
#include <string>
#include <string_view>

namespace rejection_shapes {

// Trimmed at both ends, ASCII letters lower-cased, other bytes unchanged.
std::string normalize_code(std::string_view code);

bool is_quota_code(std::optional<std::string_view> code);
bool is_refusal_code(std::optional<std::string_view> code);
// `code` must already be normalized.
bool is_validation_code(std::string_view code);

}  // namespace rejection_shapes

/*
 * Sorts provider error codes into quota, refusal and validation kinds. The quota and refusal
 * checks normalize the code themselves and then look for an exact match in a fixed list, while the
 * validation check compares the code as given and also accepts dotted subcodes.
 */
#include "rejection_shapes/code_predicates.h"

#include <array>
#include <algorithm>

namespace rejection_shapes {

namespace {

// Entries here and in the refusal list must be trimmed and lower-case, because they are compared
// with normalized codes; any other spelling would not match.
constexpr std::array<std::string_view, 7> kQuotaCodes = {
    "1113",
    "insufficient_quota",
    "billing_not_active",
    "not_enough_balance",
    "insufficient_balance",
    "insufficient_credits",
    "billing_hard_limit_reached",
};

constexpr std::array<std::string_view, 22> kRefusalCodes = {
    "bio",
    "cbrn",
    "spii",
    "safety",
    "refusal",
    "blocklist",
    "bio_policy",
    "recitation",
    "cbrn_policy",
    "biosecurity",
    "cyber_policy",
    "cyber_safety",
    "image_safety",
    "content_filter",
    "content_filtered",
    "biosecurity_policy",
    "prohibited_content",
    "moderation_blocked",
    "cybersecurity_policy",
    "guardrail_intervened",
    "data_inspection_failed",
    "content_policy_violation",
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

}  // namespace

std::string normalize_code(std::string_view code) {
  while (!code.empty() && is_space(code.front())) code.remove_prefix(1);
  while (!code.empty() && is_space(code.back())) code.remove_suffix(1);
  std::string out(code);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An absent code gives false before anything is dereferenced. " Insufficient_Quota " matches after
// normalizing; "insufficient_quota_x" does not, as the whole code must be equal.
bool is_quota_code(std::optional<std::string_view> code) {
  return code && contains(kQuotaCodes, normalize_code(*code));
}

bool is_refusal_code(std::optional<std::string_view> code) {
  return code && contains(kRefusalCodes, normalize_code(*code));
}

bool is_validation_code(std::string_view code) {
  for (std::string_view base : {"value_error", "type_error", "validation_error"}) {
    if (code == base) return true;
    // The size check comes first, so that the index just past the base is in range.
    // "type_error.integer" matches, "type_errors" does not, since an 's' stands where the dot must
    // be.
    if (code.size() > base.size() && code.substr(0, base.size()) == base &&
        code[base.size()] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace rejection_shapes

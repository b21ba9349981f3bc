/*
 * Builds a JSON object by asking a lookup for one name after another from a fixed table and
 * keeping the values that pass a character check. The overload over pairs wraps them in such a
 * lookup, so both ways in share one filter and one order.
 */
#include "rate_limit_headers/harvest.h"

#include <algorithm>
#include <array>

#include "text/ascii.h"

namespace rate_limit_headers {

namespace {

// Names must be lower-case, as the lookup expects, and the array size must match the entries: a
// larger one would add empty names.
constexpr std::array<std::string_view, 23> kHeaders = {
    "retry-after",
    "x-ratelimit-limit-requests",
    "x-ratelimit-remaining-requests",
    "x-ratelimit-limit-tokens",
    "x-ratelimit-remaining-tokens",
    "anthropic-ratelimit-requests-limit",
    "anthropic-ratelimit-requests-remaining",
    "anthropic-ratelimit-tokens-limit",
    "anthropic-ratelimit-tokens-remaining",
    "x-codex-primary-used-percent",
    "x-codex-primary-reset-after-seconds",
    "x-codex-primary-reset-at",
    "x-codex-primary-window-minutes",
    "x-codex-secondary-used-percent",
    "x-codex-secondary-reset-after-seconds",
    "x-codex-secondary-reset-at",
    "x-codex-secondary-window-minutes",
    "anthropic-ratelimit-unified-5h-utilization",
    "anthropic-ratelimit-unified-5h-reset",
    "anthropic-ratelimit-unified-5h-status",
    "anthropic-ratelimit-unified-7d-utilization",
    "anthropic-ratelimit-unified-7d-reset",
    "anthropic-ratelimit-unified-7d-status",
};

// An empty value passes, since all_of holds for an empty range; CR, LF, DEL and bytes from 0x80 up
// fail.
bool visible(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

}  // namespace

std::optional<boost::json::object> harvest_rate_limit_headers(const HeaderLookup& first_value) {
  boost::json::object out;
  for (std::string_view name : kHeaders) {
    std::optional<std::string_view> value = first_value(name);
    if (value && visible(*value)) out[name] = *value;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<boost::json::object> harvest_rate_limit_headers(
    std::span<const std::pair<std::string, std::string>> headers) {
  // The lambda converts to HeaderLookup and not to a span, so this calls the other overload rather
  // than itself.
  return harvest_rate_limit_headers([&](std::string_view name) -> std::optional<std::string_view> {
    // Bound by reference, so the returned view points into the caller's pairs.
    for (const auto& [n, v] : headers) {
      if (text::iequals_ascii(n, name)) return std::string_view(v);
    }
    return std::nullopt;
  });
}

}  // namespace rate_limit_headers

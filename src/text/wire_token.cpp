/*
 * Checks every byte against explicit ASCII ranges, so the locale plays no part; a token that fails
 * is replaced whole, not trimmed or escaped.
 */
#include "text/wire_token.h"

namespace text {

bool is_wire_token(std::string_view token) {
  if (token.empty() || token.size() > 64) return false;
  for (char c : token) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string bounded_wire_token(std::string_view token) {
  return std::string(is_wire_token(token) ? token : kNonIdentifier);
}

}  // namespace text

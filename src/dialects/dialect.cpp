/*
 * Translates between wire names and dialect values by position in one table, so reordering the
 * names without the enum changes what both directions return.
 */
#include "dialects/dialect.h"

#include <array>

namespace dialects {

namespace {

constexpr std::array<std::string_view, 6> kNames = {
    "openai_responses",        "anthropic_messages",      "openai_compatible",
    "gemini_generate_content", "bedrock_converse_stream", "quillet_velmora",
};

}  // namespace

std::optional<Dialect> Dialect::from_str(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // "anthropic_messages" sits at index 1 and becomes value 1.
    if (kNames[i] == name) return Dialect(static_cast<Value>(i));
  }
  return std::nullopt;
}

std::string_view Dialect::wire_name() const { return kNames[v_]; }

}  // namespace dialects

#pragma once
// The provider wire dialects, named as deployment rungs and diagnostics
// name them. A one-byte value that converts to its enumerator, so it works in
// switches and comparisons, and carries its own name lookups.

#include <cstdint>
#include <optional>
#include <string_view>

namespace dialects {

class Dialect {
 public:
  enum Value : std::uint8_t {
    openai_responses = 0,
    anthropic_messages = 1,
    openai_compatible = 2,
    gemini_generate_content = 3,
    bedrock_converse_stream = 4,
    quillet_velmora = 5,
  };

  constexpr Dialect(Value v) : v_(v) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return v_; }

  // Exact, case-sensitive match of the six wire names; none otherwise.
  static std::optional<Dialect> from_str(std::string_view name);
  std::string_view wire_name() const;

 private:
  Value v_;
};

}  // namespace dialects

#pragma once
// State of the Anthropic messages feed held by the normalizer. The feed
// itself is `Normalizer::feed_anthropic` (messages_feed.cpp, content blocks in
// messages_blocks.cpp).

#include <cstdint>
#include <optional>

namespace dialects::anthropic {

// The provider's usage counts as the stream reported them so far.
struct MessagesFeedState {
  std::optional<std::uint64_t> input_tokens;  // excludes cached tokens
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;
  std::optional<std::uint64_t> cache_creation_1h_input_tokens;
  std::uint64_t cache_read_input_tokens = 0;
};

}  // namespace dialects::anthropic

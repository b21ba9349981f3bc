#pragma once
// State of the Anthropic messages feed held by the normalizer. The feed
// itself is `Normalizer::feed_anthropic`, defined in messages_feed.cpp.

namespace dialects::anthropic {

struct MessagesFeedState {};

}  // namespace dialects::anthropic

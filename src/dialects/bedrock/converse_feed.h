#pragma once
// State of the Bedrock converse-stream feed held by the normalizer. The feed
// itself is `Normalizer::feed_bedrock`, defined in converse_feed.cpp.

namespace dialects::bedrock {

struct ConverseFeedState {};

}  // namespace dialects::bedrock

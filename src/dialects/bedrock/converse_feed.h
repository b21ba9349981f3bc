#pragma once
// State of the Bedrock converse-stream feed held by the normalizer. The feed
// itself is `Normalizer::feed_bedrock` (converse_feed.cpp, content blocks in
// converse_blocks.cpp). Usage comes whole with the terminal `metadata`
// message, so the feed keeps no counts of its own; it uses the shared tools,
// stop reason and stopped-block set.

namespace dialects::bedrock {

struct ConverseFeedState {};

}  // namespace dialects::bedrock

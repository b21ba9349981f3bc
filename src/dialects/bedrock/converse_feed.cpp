// The Bedrock converse-stream feed. Not built yet: every frame of this
// dialect is refused as a malformed provider stream until the feed lands here.

#include "dialects/normalizer.h"

namespace dialects {

FeedResult Normalizer::feed_bedrock(const sse::SseEvent&) {
  return common::unexpected(malformed("Bedrock converse streams are not normalized by this build"));
}

}  // namespace dialects

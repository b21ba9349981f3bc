// The Anthropic messages feed. Not built yet: every frame of this dialect is
// refused as a malformed provider stream until the feed lands here.

#include "dialects/normalizer.h"

namespace dialects {

FeedResult Normalizer::feed_anthropic(const sse::SseEvent&) {
  return common::unexpected(malformed("Anthropic messages streams are not normalized by this build"));
}

}  // namespace dialects

// The OpenAI Responses feed. Not built yet: every frame of this dialect is
// refused as a malformed provider stream, and a stream end has no items to
// close, until the feed lands here.

#include "dialects/normalizer.h"

namespace dialects {

FeedResult Normalizer::feed_openai_responses(const sse::SseEvent&) {
  return common::unexpected(malformed("OpenAI Responses streams are not normalized by this build"));
}

FeedResult Normalizer::openai_close_unfinished_items(events::ProviderOutputItemStatus) {
  return Events{};
}

}  // namespace dialects

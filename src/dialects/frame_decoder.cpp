/*
 * Turns a provider's raw bytes into SseEvent frames. The constructor puts one decoder, or none,
 * into kind_, and nothing here replaces it later; the other methods ask std::get_if which one is
 * there and forward the call. Bedrock's binary frames thus reach the caller in the same event type
 * as SSE.
 */
#include "dialects/frame_decoder.h"

namespace dialects {

FrameDecoder::FrameDecoder(Dialect dialect) {
  switch (dialect) {
    case Dialect::openai_responses:
    case Dialect::anthropic_messages:
    case Dialect::openai_compatible:
    case Dialect::gemini_generate_content:
      kind_.emplace<sse::SseDecoder>(sse::kDefaultEventLimit);
      break;
    case Dialect::bedrock_converse_stream:
      kind_.emplace<eventstream::EventStreamDecoder>();
      break;
    case Dialect::quillet_velmora:
      break;
  }
}

void FrameDecoder::set_event_limit(std::uint64_t limit) {
  if (auto* sse = std::get_if<sse::SseDecoder>(&kind_)) sse->set_limit(limit);
}

common::Expected<std::vector<sse::SseEvent>, std::string> FrameDecoder::feed(
    std::string_view bytes) {
  if (auto* sse = std::get_if<sse::SseDecoder>(&kind_)) return sse->feed(bytes);
  if (auto* es = std::get_if<eventstream::EventStreamDecoder>(&kind_)) return es->feed(bytes);
  // Only the empty variant gets here, which the constructor leaves in place for the decision
  // dialect.
  return common::unexpected(std::string(kDecisionModelsDoNotStream));
}

common::Expected<std::optional<sse::SseEvent>, std::string> FrameDecoder::finish() {
  if (auto* sse = std::get_if<sse::SseDecoder>(&kind_)) return sse->finish();
  if (auto* es = std::get_if<eventstream::EventStreamDecoder>(&kind_)) return es->finish();
  return common::unexpected(std::string(kDecisionModelsDoNotStream));
}

}  // namespace dialects

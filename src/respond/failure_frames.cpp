#include "respond/failure_frames.h"

#include "encode/compact_json.h"
#include "events/event.h"

namespace respond {

std::vector<std::string> failure_frames(encode::ChatSseEncoder& encoder, const errors::Failure& failure) {
  if (encoder.finished()) return {};
  auto frames = encoder.feed(events::Event(events::Event::Failed{failure}));
  if (frames) return std::move(*frames);
  return {encode::chat_data(failure.public_error().json_body()), std::string(encode::kChatDoneFrame)};
}

}  // namespace respond

#include "respond/failure_frames.h"

#include "jsonio/compact_json.h"

namespace respond {

std::vector<std::string> failure_frames(encode::ChatSseEncoder& encoder, const errors::Failure& failure) {
  return failed_event_frames(encoder, encoder.finished(), failure,
                             {encode::chat_data(failure.public_error().json_body()),
                              std::string(encode::kChatDoneFrame)});
}

}  // namespace respond

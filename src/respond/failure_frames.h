#pragma once
// The frames that end a chat stream with a failure.

#include <string>
#include <vector>

#include "encode/chat_sse.h"
#include "errors/failure.h"

namespace respond {

// None once the encoder has written its terminal; else the encoder's frames
// for a `failed` event carrying `failure`; when the encoder refuses that
// event, the OpenAI-family error body of the failure as one data frame and
// "data: [DONE]".
std::vector<std::string> failure_frames(encode::ChatSseEncoder& encoder, const errors::Failure& failure);

}  // namespace respond

#pragma once
// The frames that end a stream with a failure.

#include <string>
#include <utility>
#include <vector>

#include "encode/chat_sse.h"
#include "errors/failure.h"
#include "events/event.h"

namespace respond {

// None once the encoder has written its terminal (`ended`); else the
// encoder's frames for a `failed` event carrying `failure`, or `refused` when
// the encoder refuses that event.
template <class Encoder>
std::vector<std::string> failed_event_frames(Encoder& encoder, bool ended, const errors::Failure& failure,
                                             std::vector<std::string> refused = {}) {
  if (ended) return {};
  auto frames = encoder.feed(events::Event(events::Event::Failed{failure}));
  if (!frames) return refused;
  return std::move(*frames);
}

// None once the encoder has written its terminal; else the encoder's frames
// for a `failed` event carrying `failure`; when the encoder refuses that
// event, the OpenAI-family error body of the failure as one data frame and
// "data: [DONE]".
std::vector<std::string> failure_frames(encode::ChatSseEncoder& encoder, const errors::Failure& failure);

}  // namespace respond

#pragma once
// How a chat-completions answer is rendered whole: one "chat.completion"
// body, or one whole event-stream body when the client asked to stream but
// the output had to be collected first. The road's one ending
// (`route_road::settled_answer`) seals, settles and publishes it.

#include <cstdint>

#include "admission/admission.h"
#include "encode/chat_sse.h"
#include "route_road/ending.h"

namespace route_chat {

// A chat encoder for the request, set up as every chat answer is: id seed
// and model from the admission, its ignored parameters, its gateway tools,
// and the reasoning switches of the serving rung.
encode::ChatSseEncoder new_chat_encoder(const admission::Admission& admission, std::int64_t created,
                                        admission::ReasoningSwitches switches);

// The chat route's renderings. An answer the ladder decided shows no
// reasoning.
extern const route_road::Encoders kChatEncoders;

}  // namespace route_chat

#pragma once
// The task that fills a streamed messages answer: Anthropic message events
// from the committed attempt's events. A plain completion that produced no
// content block is settled as an empty completion.

#include <boost/asio/awaitable.hpp>

#include "encode_messages/sse_encoder.h"
#include "errors/failure.h"
#include "respond/stream_task.h"

namespace route_messages {

// Spawned by the route after it answered the response head; the inputs hold
// no lease (the messages API has no replay).
boost::asio::awaitable<void> stream_messages(respond::StreamTaskInputs inputs);

// Ends the message with the encoder's error event for `failure`, unless the
// message has ended already; stops at the first send that fails.
boost::asio::awaitable<void> emit_messages_failure(encode_messages::MessagesSseEncoder& encoder,
                                                   const errors::Failure& failure,
                                                   server::http::BodySender& sender,
                                                   respond::Deadline deadline);

}  // namespace route_messages

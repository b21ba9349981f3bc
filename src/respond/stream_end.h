#pragma once
// The ends of a streamed response: settling the attempt, the failure frames
// of a Responses stream, and the terminal frames, which a keyed stream sends
// only after its replay entry is published.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "encode_responses/sse_encoder.h"
#include "errors/failure.h"
#include "events/event.h"
#include "replay/store/store.h"
#include "respond/respond.h"
#include "respond/stream_delivery/delivery.h"
#include "server/http/body_channel.h"
#include "settlement/guard/guard.h"

namespace respond {

// What a keyed stream keeps of its output for the replay store: the store's
// own bound on one response (body, content type and headers together), so
// that every capture within it can be published.
inline constexpr std::size_t kReplayCaptureLimit = replay::ReplayLimits{}.max_completed_bytes;

// Appends `chunk` to the capture while it stays within the limit; a chunk
// that would pass it empties the buffer and gives the capture up.
void capture_chunk(std::string& buffer, bool& intact, std::string_view chunk);

// Sends the frames in order (each moved out); false at the first refused
// send, the rest dropped.
boost::asio::awaitable<bool> send_frames(std::vector<std::string>& frames,
                                         server::http::BodySender& sender, Deadline deadline);

// Settles the attempt by its terminal event; without one, a stream that
// ended early settles as cancelled and any other settles nothing. True when
// the settlement succeeded or none was due.
boost::asio::awaitable<bool> settle_stream_end(settlement::AttemptGuard& guard,
                                               const std::optional<events::Event>& terminal,
                                               std::vector<std::string> tool_names,
                                               std::optional<events::Usage> usage,
                                               bool ended_early);

// The frames that end a Responses stream with `failure`; none when the
// encoder has written its terminal already or refuses the failure.
std::vector<std::string> responses_failure_frames(encode_responses::ResponsesSseEncoder& encoder,
                                                  const errors::Failure& failure);

// Ends a Responses stream with the frames of `failure`, unless the encoder
// has written its terminal already; stops at the first refused send.
boost::asio::awaitable<void> emit_responses_failure(
    encode_responses::ResponsesSseEncoder& encoder, const errors::Failure& failure,
    server::http::BodySender& sender, Deadline deadline);

// Publishes a keyed stream's capture, its final frames appended to it, or
// abandons the lease with a diagnostic line when that is not possible (the
// capture overflowed or is past the store's bound). The lease slot is empty
// afterwards. The attempt is settled by then, so the client gets its answer
// whatever becomes of the replay entry.
void publish_capture(std::optional<replay::OwnerLease>& lease, std::string& capture, bool capture_intact,
                     const HeaderPairs& headers);

// The "x-request-id" of the served headers, which keys the replay
// diagnostics.
std::string served_request_id(const HeaderPairs& headers);

}  // namespace respond

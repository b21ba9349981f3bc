#pragma once
// What one text frame of a Responses WebSocket session asks for, decided
// without I/O: a refusal to send back as an error frame, a prewarm to
// acknowledge locally, or the body of an in-process POST /v1/responses.
// The prewarm acknowledgement's frames are built here too.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "errors/public_error.h"
#include "jsonio/budget.h"

namespace route_responses_ws {

// Process-wide: every prewarm acknowledgement takes a value no other one
// gets, so two prewarms in the same second still get different ids.
inline std::atomic<std::uint64_t> PREWARM_SEQUENCE{0};

struct Refusal {
  errors::PublicError error;
};
// "generate": false; the frame object with "type" and "generate" removed.
struct Prewarm {
  boost::json::object frame;
};
// The compact JSON body of the in-process request.
struct InProcess {
  std::string body;
};
using FrameDecision = std::variant<Refusal, Prewarm, InProcess>;

// The frame's parse, and the in-process body written from it, are charged
// to `claim` before they are made; past it, the gateway's own 503.
FrameDecision decide_frame(std::string_view text, jsonio::Claim* claim = nullptr);

// The acknowledgement of a prewarm: text frames to send in order, then the
// error frame when `error` is set (an encoder refusal sends no frames).
struct PrewarmReply {
  std::vector<std::string> frames;
  std::optional<errors::PublicError> error;
};

// `created` in whole seconds since the epoch; a frame that passes the checks
// takes its number from `sequence` (PREWARM_SEQUENCE outside tests).
PrewarmReply prewarm_reply(const boost::json::object& frame, std::int64_t created,
                           std::atomic<std::uint64_t>& sequence);

// The data of one Responses SSE frame ("event: T\ndata: {...}\n\n"), or
// none when the frame lacks the data marker or its closing blank line.
std::optional<std::string_view> frame_data(std::string_view sse_frame);

}  // namespace route_responses_ws

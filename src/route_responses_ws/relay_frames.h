#pragma once
// The pure half of relaying an in-process answer as WebSocket frames: which
// answers stream, the event stream cut into one text frame per event, and
// the error frame every refusal and relayed error is sent as.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "common/expected.h"
#include "errors/public_error.h"
#include "sse/decoder.h"

namespace route_responses_ws {

// The most bytes of a non-streamed answer read for its error frame.
inline constexpr std::size_t kErrorBodyLimit = 1'000'000;

// A 2xx answer whose content type, readable as header text, begins with
// "text/event-stream" (byte for byte: parameters may follow).
bool streams(std::uint16_t status, std::optional<std::string_view> content_type);

// A 2xx answer that does not stream: relayed as the response object it
// carries, not as an error.
bool answered(std::uint16_t status);

// A header value when it is readable as text (visible ASCII and tabs).
std::optional<std::string> readable(std::optional<std::string_view> value);

// A frame's text: a slice of the chunk it was cut from, or its own copy when
// its event was joined from several data lines or chunks.
using FrameText = std::variant<std::string_view, std::string>;

// Each event of the relayed stream becomes one text frame holding its data.
// The stream is the gateway's own, already held in memory chunk by chunk:
// the provider's event limit is not applied to it (`response.completed`
// repeats the whole output), so every answer HTTP delivers goes out here.
class StreamFrames {
 public:
  // The frames the chunk completes, in order, or the decoder's refusal. A
  // chunk of whole events, each with one data line (as the gateway cuts its
  // own frames), is not copied: its frames are slices of it.
  common::Expected<std::vector<FrameText>, std::string> feed(std::string_view chunk);
  // Whether an event named as a terminal Responses event has been seen.
  bool terminal_seen() const { return terminal_seen_; }

 private:
  sse::SseDecoder decoder_{std::numeric_limits<std::uint64_t>::max()};
  bool terminal_seen_ = false;
};

// The "error" member of the error's OpenAI-family body.
boost::json::value error_object(const errors::PublicError& error);

// {"type":"error","error":…,"status":n[,"headers":{"retry-after":…}]}
std::string error_frame(const boost::json::value& error, std::uint16_t status,
                        const std::optional<std::string>& retry_after);

// The error object of a relayed error body: its "error" member when it is a
// JSON object holding one, else the internal error's.
boost::json::value relayed_error_object(std::string_view body);

// The errors the session sends of its own.
errors::PublicError incomplete_stream();
errors::PublicError binary_frame_refused();

}  // namespace route_responses_ws

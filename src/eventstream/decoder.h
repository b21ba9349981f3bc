#pragma once
// AWS event-stream message framing (Bedrock converse streams): length-prefixed
// messages with a prelude checksum, typed headers, a UTF-8 payload and a
// message checksum. Each message becomes one frame named from its headers.
// Pure computation; errors are plain texts and end decoding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.h"
#include "sse/sse_event.h"

namespace eventstream {

inline constexpr std::uint32_t kMinMessageLength = 16;
inline constexpr std::uint32_t kMaxMessageLength = 16 * 1024 * 1024 + 4 * 1024;

inline constexpr std::string_view kLengthInvalid = "provider event-stream message length is invalid";
inline constexpr std::string_view kPreludeChecksum =
    "provider event-stream prelude checksum failed";
inline constexpr std::string_view kMessageChecksum =
    "provider event-stream message checksum failed";
inline constexpr std::string_view kHeadersOverflow =
    "provider event-stream headers overflow the message";
inline constexpr std::string_view kHeaderTruncated = "provider event-stream header is truncated";
inline constexpr std::string_view kHeaderNameUtf8 = "provider event-stream header name is not UTF-8";
inline constexpr std::string_view kHeaderTypeUnsupported =
    "provider event-stream header type is unsupported";
inline constexpr std::string_view kHeaderValueUtf8 =
    "provider event-stream header value is not UTF-8";
inline constexpr std::string_view kPayloadUtf8 = "provider event-stream payload is not UTF-8";
inline constexpr std::string_view kEndedInsideMessage =
    "provider stream ended inside an event-stream message";

// The string headers of one message, (name, value) in wire order; values of
// the other types are checked against the section and skipped.
using Headers = std::vector<std::pair<std::string_view, std::string_view>>;

common::Expected<Headers, std::string> parse_headers(std::string_view section);

// One whole message (prelude to trailing checksum) as a frame.
common::Expected<sse::SseEvent, std::string> parse_message(std::string_view message);

class EventStreamDecoder {
 public:
  common::Expected<std::vector<sse::SseEvent>, std::string> feed(std::string_view bytes);
  common::Expected<std::optional<sse::SseEvent>, std::string> finish();

 private:
  std::string buffer_;
};

}  // namespace eventstream

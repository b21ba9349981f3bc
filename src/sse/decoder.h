#pragma once
// Incremental server-sent-events parser over a provider body that arrives in
// arbitrary pieces. Pure computation: no I/O, no logging. Errors are plain
// texts that the owner turns into failures; after an error the decoder is
// dropped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "sse/sse_event.h"

namespace sse {

inline constexpr std::uint64_t kDefaultEventLimit = 4'000'000;
// Rungs that return images inline carry much larger events.
inline constexpr std::uint64_t kImageEventLimit = 67'108'864;
// Room the decoder's buffer keeps between lines; room a longer line took is
// given back once it is decoded.
inline constexpr std::size_t kKeptBufferCapacity = 64 * 1024;

inline constexpr std::string_view kEventTooLarge = "provider stream event exceeds the size limit";
inline constexpr std::string_view kInvalidUtf8 = "provider stream contains invalid UTF-8";
inline constexpr std::string_view kIncompleteField =
    "provider stream ended with an incomplete SSE field";

using Events = std::vector<SseEvent>;

// One line without its line feed as text: one trailing carriage return is
// dropped, the rest must be UTF-8.
common::Expected<std::string_view, std::string> decode_line(std::string_view bytes);

// The field a decoded, non-empty line sets: its name and its value (one
// space after the colon dropped); none for a comment.
struct Field {
  std::string_view name;
  std::string_view value;
};
std::optional<Field> line_field(std::string_view line);

class SseDecoder {
 public:
  explicit SseDecoder(std::uint64_t limit = kDefaultEventLimit) : limit_(limit) {}

  void set_limit(std::uint64_t limit) { limit_ = limit; }
  std::uint64_t limit() const { return limit_; }

  // Every event the bytes complete, in order, or an error text (events
  // completed earlier in the same call are then discarded).
  common::Expected<Events, std::string> feed(std::string_view bytes);
  // At the end of the body: the last event when an unterminated "data:" line
  // or pending data lines remain, nothing, or an error text.
  common::Expected<std::optional<SseEvent>, std::string> finish();
  // Whether nothing is pending: the next bytes begin an event afresh.
  bool idle() const { return buffer_.empty() && !has_data_ && !event_name_ && event_bytes_ == 0; }

 private:
  // Handles one complete line (line feed removed). Appends to `out` when the
  // line ends an event.
  common::Expected<common::Ok, std::string> take_line(std::string_view raw, Events& out);
  void append_data(std::string_view value);
  void end_event(Events& out);

  // Bytes received but not yet consumed as lines; `start_` marks how much of
  // the front is already consumed (compacted at the end of each call).
  std::string buffer_;
  std::size_t start_ = 0;
  // Bytes after `start_` already known to hold no line feed.
  std::size_t scan_ = 0;
  // The data lines of the event being assembled, joined as they arrive.
  std::string data_;
  bool has_data_ = false;
  std::optional<std::string> event_name_;
  std::uint64_t limit_;
  std::uint64_t event_bytes_ = 0;
};

}  // namespace sse

#pragma once
// One decoded provider frame: what both framings (SSE and AWS event-stream)
// hand to the dialect normalizer.

#include <optional>
#include <string>

namespace sse {

struct SseEvent {
  // SSE: the last `event` field of the event; event stream: the name chosen
  // from the message headers. Absent when none was seen.
  std::optional<std::string> event;
  // SSE: the `data` lines joined with "\n"; event stream: the payload.
  // Always valid UTF-8.
  std::string data;

  bool operator==(const SseEvent&) const = default;
};

}  // namespace sse

#pragma once
// One streamed tool call of a dialect feed: its identity, the argument text
// accepted so far, and the bracket scan that stops passing text on once the
// top-level JSON value has closed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/expected.h"
#include "events/output_item.h"
#include "events/tool_call.h"

namespace events {

inline constexpr std::size_t kMaxToolCallIdChars = 65536;
inline constexpr std::size_t kMaxToolNameChars = 256;
inline constexpr std::size_t kMaxToolArgumentChars = 4000000;

struct ToolAccumulator {
  std::string id;
  std::string name;
  // Everything pushed up to and including the close of the top-level value,
  // and the ASCII white space right after it.
  std::string arguments;
  // Text pushed after the value closed, from its first non-white-space byte
  // on; judged at completion.
  std::string tail;
  std::optional<std::string> tool_namespace;  // "namespace" on the wire
  std::optional<std::string> item_id;
  std::optional<boost::json::value> caller;
  std::uint32_t depth = 0;  // braces and brackets open outside strings
  bool in_string = false;
  bool escaped = false;
  bool closed = false;    // the top-level value has closed
  bool finished = false;  // completed or dropped; set by the feeds
  bool custom = false;    // free-text input: nothing tracked or validated
  bool server_tool = false;
  bool started = false;   // the start event was emitted
  bool id_synthesized = false;
  std::optional<ProviderOutputItemStatus> status;

  // Takes one argument fragment and returns the part of it to stream on now
  // (always a prefix of `fragment`, pointing into it), or none when all of it
  // was held back as tail.
  std::optional<std::string_view> push_arguments(std::string_view fragment);

  // The finished call: function-tool arguments validated as one JSON object
  // (a tail that only repeats the value or adds empty literals is dropped
  // with a diagnostic line), identity and sizes within their limits.
  // Leaves the accumulator unchanged; the caller sets `finished`.
  common::Expected<CompletedToolCall, std::string> complete() const;

 private:
  // Handles text after the close; returns how many of its leading bytes
  // (ASCII white space) joined `arguments`.
  std::size_t take_after_close(std::string_view rest);
};

}  // namespace events

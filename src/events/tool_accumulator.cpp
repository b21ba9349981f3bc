/*
 * Gathers the fragments of a streamed tool call and decides how much of each may be passed on.
 * push_arguments runs a bracket scan whose state lives in the accumulator between calls, so
 * fragments must arrive in stream order; after the close, take_after_close splits text into white
 * space and tail. complete then judges the tail, validates the arguments and builds the call.
 * Custom tools skip the scan and the JSON checks but not the size limits.
 */
#include "events/tool_accumulator.h"

#include <boost/json/object.hpp>

#include "diag/diag.h"
#include "events/tool_arguments.h"
#include "events/wire_token.h"
#include "text/unicode.h"

namespace events {

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t leading_ascii_space(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && ascii_space(s[n])) ++n;
  return n;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The shape of a tail that can be dropped, or none.
std::optional<std::string_view> droppable_tail(std::string_view arguments, std::string_view tail) {
  std::string_view a = text::trim_white_space(arguments);
  std::string_view whole = text::trim_white_space(tail);
  std::string_view t = whole;
  // An empty prefix matches everything and removes nothing, so without this guard the loop would
  // never end.
  if (!a.empty()) {
    while (starts_with(t, a)) t = text::trim_start_white_space(t.substr(a.size()));
    if (t.empty()) return "duplicate_value";
  }
  if (a == "{}") {
    // Starts again from the full tail, because the loop above may have eaten leading copies of {}.
    t = whole;
    while (t.size() >= 2 && (starts_with(t, "\"\"") || starts_with(t, "{}") || starts_with(t, "[]"))) {
      t = text::trim_start_white_space(t.substr(2));
    }
    if (t.empty()) return "empty_literals";
  }
  return std::nullopt;
}

bool within(std::string_view s, std::size_t min_chars, std::size_t max_chars) {
  if (s.size() < min_chars) return false;
  // Every character takes at least one byte.
  if (s.size() <= max_chars) return true;
  return text::count_chars(s) <= max_chars;
}

}  // namespace

std::size_t ToolAccumulator::take_after_close(std::string_view rest) {
  // Once a tail exists, later white space belongs to it too; adding it to the arguments would
  // break the stream order.
  if (!tail.empty()) {
    tail.append(rest);
    return 0;
  }
  std::size_t ws = leading_ascii_space(rest);
  arguments.append(rest.substr(0, ws));
  tail.append(rest.substr(ws));
  return ws;
}

std::optional<std::string_view> ToolAccumulator::push_arguments(std::string_view fragment) {
  if (custom) {
    arguments.append(fragment);
    return fragment;
  }
  if (closed) {
    std::size_t ws = take_after_close(fragment);
    if (ws == 0) return std::nullopt;
    return fragment.substr(0, ws);
  }
  if (fragment.empty()) return fragment;
  std::size_t close_at = fragment.size();  // bytes up to and including the close
  for (std::size_t i = 0; i < fragment.size(); ++i) {
    char c = fragment[i];
    if (in_string) {
      // The flag survives the end of a fragment, so a backslash and the quote it escapes may
      // arrive in separate pushes.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // Braces and brackets share one counter and are not matched by type; the validation in
      // complete catches mismatches.
      ++depth;
    } else if ((c == '}' || c == ']') && depth > 0) {
      if (--depth == 0) {
        close_at = i + 1;
        closed = true;
        break;
      }
    }
  }
  if (!closed) {
    arguments.append(fragment);
    return fragment;
  }
  arguments.append(fragment.substr(0, close_at));
  // For the fragment {"a":1} {} the close is at 7 bytes and one space follows, so 8 bytes are
  // returned and {} becomes the tail.
  std::size_t ws = take_after_close(fragment.substr(close_at));
  return fragment.substr(0, close_at + ws);
}

common::Expected<CompletedToolCall, std::string> ToolAccumulator::complete() const {
  if (!custom) {
    bool has_tail = !tail.empty() && !text::trim_white_space(tail).empty();
    if (has_tail) {
      std::optional<std::string_view> shape = droppable_tail(arguments, tail);
      if (shape) {
        boost::json::object line;
        line["event"] = "tool_arguments_tail_dropped";
        line["name"] = bounded_wire_token(name);
        line["shape"] = *shape;
        line["tail_bytes"] = tail.size();
        diag::emit(line);
      } else {
        // The arguments alone could pass, so the tail is included to make stray text such as x
        // after {"a":1} an error.
        auto joined = tool_arguments::require_json_object_text(arguments + tail);
        if (!joined) return common::unexpected(std::move(joined).error());
      }
    }
    auto alone = tool_arguments::require_json_object_text(arguments);
    if (!alone) return common::unexpected(std::move(alone).error());
  }
  bool ok = within(id, 1, kMaxToolCallIdChars) && within(name, 1, kMaxToolNameChars) &&
            (!tool_namespace || within(*tool_namespace, 1, kMaxToolNameChars)) &&
            within(arguments, 0, kMaxToolArgumentChars);
  if (!ok) return common::unexpected(std::string("streamed tool call is incomplete"));
  CompletedToolCall call;
  call.id = id;
  call.name = name;
  call.arguments = arguments;
  call.tool_namespace = tool_namespace;
  call.item_id = item_id;
  call.caller = caller;
  call.custom = custom;
  call.status = status;
  return call;
}

}  // namespace events

/*
 * Separates open tool calls whose argument text stops inside its JSON object from the rest. A cut
 * call is marked finished and leaves a diagnostic line but no event; other open calls go through
 * complete_streamed_tool, whose failure is passed back. The `finished` flag on the accumulator is
 * what keeps a call from being handled twice.
 */
#include "dialects/relay_finish/relay_finish.h"

#include <boost/json/object.hpp>

#include "diag/diag.h"
#include "jsonio/reader.h"

namespace dialects::relay_finish {

namespace {

bool ended_early(std::string_view arguments) {
  // Cut means the reader ran out of input inside the value, wherever in it:
  // within an escape pair, or nested deeper than a whole document may be
  // (depth is not what decides a cut).
  jsonio::ParseOptions options;
  // Each nesting level takes at least one character, so the text's own length is a depth that it
  // cannot exceed.
  options.max_depth = arguments.size();
  auto checked = jsonio::validate(arguments, options);
  // `{"a":1` fails at its end and counts as cut, while `{"a":x}` fails at the x and is left to
  // fail completion.
  return !checked && checked.error().offset == arguments.size();
}

}  // namespace

bool drop_cut_call(events::ToolAccumulator& tool, std::string_view declared) {
  if (tool.finished || tool.custom || tool.arguments.empty()) return false;
  const std::size_t first = tool.arguments.find_first_not_of(" \t\n\r");
  if (first == std::string::npos || tool.arguments[first] != '{') return false;
  if (!ended_early(tool.arguments)) return false;
  boost::json::object line;
  line["event"] = "tool_arguments_cut_mid_fragment";
  line["name"] = bounded_wire_token(tool.name);
  line["bytes"] = static_cast<std::uint64_t>(tool.arguments.size());
  line["declared"] = declared;
  diag::emit(line);
  tool.finished = true;
  return true;
}

Read<std::pair<Events, bool>> finish_open_tools_relay(ToolMap& tools, std::string_view declared) {
  Events out;
  bool dropped = false;
  for (auto& [index, tool] : tools) {
    if (tool.finished) continue;
    if (drop_cut_call(tool, declared)) {
      dropped = true;
      continue;
    }
    auto done = complete_streamed_tool(index, tool, out);
    // The first failure discards the events gathered so far, though calls already handled stay
    // finished.
    if (!done) return common::unexpected(std::move(done.error()));
  }
  return std::pair<Events, bool>{std::move(out), dropped};
}

Read<bool> complete_streamed_tool_or_drop_cut(std::uint32_t index, events::ToolAccumulator& tool,
                                              Events& out) {
  if (drop_cut_call(tool, "completed")) return true;
  auto done = complete_streamed_tool(index, tool, out);
  if (!done) return common::unexpected(std::move(done.error()));
  return false;
}

}  // namespace dialects::relay_finish

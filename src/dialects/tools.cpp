/*
 * Brings streamed tool calls to their end, turning each accumulator into a completion event, a
 * logged failure or nothing. The sweeps walk the map, skip finished calls and apply one of the two
 * completion functions to the others. Both functions set `finished` on every path, failures
 * included, so a later sweep does not take the same call up again.
 */
#include "dialects/tools.h"

#include <boost/json/object.hpp>

#include "diag/diag.h"
#include "events/tool_arguments.h"

namespace dialects {

Status complete_streamed_tool(std::uint32_t index, events::ToolAccumulator& tool, Events& out) {
  // A call already marked finished takes this branch even if it was never announced, so it is
  // completed rather than dropped as a phantom.
  if (tool.started || tool.finished) {
    tool.finished = true;
    if (tool.arguments.empty() && !tool.custom) {
      // The same "{}" is also sent as a delta, so the streamed pieces add up to the completed
      // arguments. A custom call keeps its empty input.
      tool.arguments = "{}";
      if (tool.server_tool) {
        out.emplace_back(events::Event::ServerToolArgumentsDelta{index, "{}"});
      } else {
        out.emplace_back(events::Event::ToolArgumentsDelta{index, "{}"});
      }
    }
  } else if (!tool.arguments.empty()) {
    tool.finished = true;
  } else {
    // Never announced and nothing streamed: a call the client never saw.
    boost::json::object line;
    line["event"] = "tool_call_phantom_dropped";
    line["call_id_synthesized"] = tool.id_synthesized;
    diag::emit(line);
    tool.finished = true;
    return common::Ok{};
  }

  // Taken before complete() runs, so the reported size does not rest on what that call leaves in
  // `arguments`.
  const std::uint64_t argument_bytes = tool.arguments.size();
  auto done = tool.complete();
  if (!done) {
    const std::uint64_t bytes = argument_bytes + tool.tail.size();
    boost::json::object line;
    line["event"] = "malformed_tool_arguments";
    line["name"] = bounded_wire_token(tool.name);
    line["bytes"] = bytes;
    line["reason"] = done.error();
    diag::emit(line);
    return common::unexpected(malformed(done.error() + " (" + std::to_string(bytes) + " bytes)"));
  }
  if (tool.server_tool) {
    out.emplace_back(events::Event::ServerToolUseCompleted{index, std::move(*done)});
  } else {
    out.emplace_back(events::Event::ToolCallCompleted{index, std::move(*done)});
  }
  return common::Ok{};
}

Status complete_streamed_tool_truncated(std::uint32_t index, events::ToolAccumulator& tool,
                                        Events& out) {
  if (tool.custom || events::tool_arguments::require_json_object_text(tool.arguments)) {
    return complete_streamed_tool(index, tool, out);
  }
  tool.finished = true;
  return common::Ok{};
}

namespace {

template <class Complete>
FeedResult sweep(ToolMap& tools, Complete complete) {
  Events out;
  for (auto& [index, tool] : tools) {
    if (tool.finished) continue;
    auto done = complete(index, tool, out);
    // Events from calls completed earlier in the sweep are dropped when a later one fails.
    if (!done) return common::unexpected(std::move(done.error()));
  }
  return out;
}

}  // namespace

FeedResult finish_open_tools(ToolMap& tools) { return sweep(tools, complete_streamed_tool); }

FeedResult finish_open_tools_truncated(ToolMap& tools) {
  return sweep(tools, complete_streamed_tool_truncated);
}

}  // namespace dialects

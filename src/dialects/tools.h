#pragma once
// Finishing streamed tool calls: completing one call (with "{}" for an
// announced call that never streamed arguments, dropping a phantom that was
// never announced), completing at a truncating end, and the sweeps over a
// normalizer's open calls in ascending index order.

#include <cstdint>
#include <map>
#include <vector>

#include "dialects/readers.h"
#include "events/event.h"
#include "events/tool_accumulator.h"

namespace dialects {

using Events = std::vector<events::Event>;
using FeedResult = Read<Events>;
// One accumulator per streamed call, keyed by the provider's index.
using ToolMap = std::map<std::uint32_t, events::ToolAccumulator>;

// Marks the call finished and appends its completion (or drops a phantom).
// A completion the accumulator refuses fails with "{reason} ({bytes} bytes)".
Status complete_streamed_tool(std::uint32_t index, events::ToolAccumulator& tool, Events& out);
// Completes a custom call or one whose arguments are a whole JSON object;
// any other call is marked finished without events.
Status complete_streamed_tool_truncated(std::uint32_t index, events::ToolAccumulator& tool,
                                        Events& out);
// Every unfinished call, completed.
FeedResult finish_open_tools(ToolMap& tools);
// Every unfinished call, completed when whole and otherwise dropped.
FeedResult finish_open_tools_truncated(ToolMap& tools);

}  // namespace dialects

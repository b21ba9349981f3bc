#pragma once
// Tool finishing at the end of a relayed stream: a call whose JSON object
// arguments were cut mid-fragment (the provider stopped streaming inside the
// object) is dropped with a diagnostic rather than failing the stream.

#include <cstdint>
#include <string_view>
#include <utility>

#include "dialects/tools.h"

namespace dialects::relay_finish {

// Drops an unfinished, non-custom call whose arguments open an object and end
// early; `declared` is the finish the stream declared. True when dropped.
bool drop_cut_call(events::ToolAccumulator& tool, std::string_view declared);

// Every unfinished call: dropped when cut, otherwise completed. The events,
// and whether any call was dropped.
Read<std::pair<Events, bool>> finish_open_tools_relay(ToolMap& tools, std::string_view declared);

// One call: dropped when cut (declared "completed"), otherwise completed.
// True when dropped.
Read<bool> complete_streamed_tool_or_drop_cut(std::uint32_t index, events::ToolAccumulator& tool,
                                              Events& out);

}  // namespace dialects::relay_finish

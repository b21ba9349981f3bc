/*
 * Filters a stream down to one tool call: tool_index reduces an event to an index and whether it
 * opens a call, and admit judges that against the first index started and the suppressed set.
 * Events must be passed in stream order, as a later call is recognised by its start.
 */
#include "tool_serialization/serializer.h"

namespace tool_serialization {

namespace {

using events::Event;
using events::ProviderOutputItemKind;

bool tool_item(ProviderOutputItemKind kind) {
  return kind == ProviderOutputItemKind::function_call ||
         kind == ProviderOutputItemKind::custom_tool_call;
}

struct ToolIndex {
  std::uint32_t index = 0;
  bool starts = false;
};

std::optional<ToolIndex> tool_index(const Event& event) {
  if (auto* e = event.get_if<Event::ToolCallStarted>()) return ToolIndex{e->index, true};
  if (auto* e = event.get_if<Event::ToolArgumentsDelta>()) return ToolIndex{e->index, false};
  if (auto* e = event.get_if<Event::ToolCallCompleted>()) return ToolIndex{e->index, false};
  if (auto* e = event.get_if<Event::ProviderOutputItemStarted>(); e && tool_item(e->kind)) {
    return ToolIndex{e->output_index, true};
  }
  if (auto* e = event.get_if<Event::ProviderOutputItemCompleted>(); e && tool_item(e->kind)) {
    return ToolIndex{e->output_index, false};
  }
  return std::nullopt;
}

}  // namespace

bool ToolCallSerializer::admit(const Event& event) {
  std::optional<ToolIndex> tool = tool_index(event);
  if (!tool) return true;
  if (tool->starts) {
    if (!active_) active_ = tool->index;
    if (*active_ == tool->index) return true;
    suppressed_.insert(tool->index);
    return false;
  }
  // Only a start can suppress an index: after starts of 0 and 1, a delta for 1 is dropped, while
  // one for a never started 2 passes.
  return !suppressed_.contains(tool->index);
}

}  // namespace tool_serialization

#include "encode_responses/tool_state/tool_state.h"

namespace encode_responses::tool_state {

boost::json::object ToolState::item(events::ProviderOutputItemStatus default_status) const {
  boost::json::object out;
  if (item_id) out["id"] = *item_id;
  out["type"] = custom ? "custom_tool_call" : "function_call";
  out["call_id"] = call_id;
  out["name"] = name;
  if (tool_namespace) out["namespace"] = *tool_namespace;
  if (caller) out["caller"] = *caller;
  out[custom ? "input" : "arguments"] = arguments;
  out["status"] = events::name(status.value_or(default_status));
  return out;
}

}  // namespace encode_responses::tool_state

/*
 * Builds the JSON of a tool-call item from its state, with `custom` choosing both the type and the
 * name of the argument member.
 */
#include "encode_responses/tool_state/tool_state.h"

namespace encode_responses::tool_state {

boost::json::object ToolState::item(events::ProviderOutputItemStatus default_status, jsonio::Lent* lent) const {
  const std::string_view arguments_key = custom ? "input" : "arguments";
  boost::json::object out;
  if (item_id) out["id"] = *item_id;
  out["type"] = custom ? "custom_tool_call" : "function_call";
  out["call_id"] = call_id;
  out["name"] = name;
  if (tool_namespace) out["namespace"] = *tool_namespace;
  if (caller) out["caller"] = lent != nullptr ? boost::json::value(nullptr) : *caller;
  out[arguments_key] = lent != nullptr ? boost::json::value(nullptr) : boost::json::value(arguments);
  out["status"] = events::name(status.value_or(default_status));
  // Lending waits until the last member is in, because a later insert can grow the object's table
  // and leave an address taken earlier dangling.
  if (lent != nullptr) {
    if (caller) lent->value(out.if_contains("caller"), *caller);
    lent->text(out.if_contains(arguments_key), arguments);
  }
  return out;
}

}  // namespace encode_responses::tool_state

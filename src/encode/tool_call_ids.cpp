#include "encode/tool_call_ids.h"

namespace encode {

errors::PublicError repeated_tool_call(CallProtocol protocol) {
  switch (protocol) {
    case CallProtocol::messages: return invalid_provider_stream("A Messages tool-call ID was started twice.");
    case CallProtocol::responses: return invalid_provider_stream("A Responses tool-call ID was started twice.");
    case CallProtocol::chat: break;
  }
  return invalid_provider_stream("A Chat tool-call ID was started twice.");
}

errors::PublicError repeated_tool_index(CallProtocol protocol) {
  switch (protocol) {
    case CallProtocol::messages: return invalid_provider_stream("A Messages tool-call index was started twice.");
    case CallProtocol::responses: return invalid_provider_stream("A Responses tool-call index was started twice.");
    case CallProtocol::chat: break;
  }
  return repeated_tool_call(CallProtocol::chat);
}

Checked StartedCallIds::start(std::string_view call_id) {
  if (ids_.contains(call_id)) return common::unexpected(repeated_tool_call(protocol_));
  ids_.emplace(call_id);
  return common::Ok{};
}

bool starts_a_call_twice(std::span<const events::Event> events) {
  std::set<std::string_view> ids;
  std::set<std::uint32_t> indexes;
  for (const events::Event& event : events) {
    const auto* call = event.get_if<events::Event::ToolCallStarted>();
    if (call == nullptr) continue;
    if (!ids.insert(call->call_id).second || !indexes.insert(call->index).second) return true;
  }
  return false;
}

}  // namespace encode

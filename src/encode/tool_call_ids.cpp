#include "encode/tool_call_ids.h"

#include <utility>

namespace encode {

errors::PublicError repeated_tool_call() { return invalid_provider_stream("A Chat tool-call ID was started twice."); }

Checked StartedCallIds::start(std::string_view call_id) {
  if (ids_.contains(call_id)) return common::unexpected(repeated_tool_call());
  ids_.emplace(call_id);
  return common::Ok{};
}

std::optional<errors::PublicError> repeated_call_id(std::span<const events::Event> events) {
  StartedCallIds started;
  for (const events::Event& event : events) {
    const auto* call = event.get_if<events::Event::ToolCallStarted>();
    if (call == nullptr) continue;
    if (auto taken = started.start(call->call_id); !taken) return std::move(taken).error();
  }
  return std::nullopt;
}

}  // namespace encode

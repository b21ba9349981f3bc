/*
 * Rewrites tool call events from native names to the client's tools, one event in and zero to two
 * out. The start of a call turned custom records its index, which makes later argument deltas
 * vanish until the completion clears it. The completion is looked up by name again, so it must
 * still carry the native name.
 */
#include "codex_native_inversion/inverter.h"

#include "jsonio/reader.h"

namespace codex_native_inversion {

using events::Event;

errors::Failure custom_input_failure() {
  return errors::Failure::make(errors::FailureClass::malformed_response,
                               std::string(kCustomInputMessage));
}

namespace {

// The "input" text of a custom call's completed arguments.
std::optional<std::string> custom_input(const std::string& arguments) {
  // Arguments of {"input":"ls"} give the text ls; broken JSON, a non-object, or a missing or
  // non-string input gives none.
  auto parsed = jsonio::parse(arguments);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const boost::json::value* input = parsed->get_object().if_contains("input");
  if (input == nullptr || !input->is_string()) return std::nullopt;
  return std::string(input->get_string());
}

}  // namespace

common::Expected<std::vector<Event>, errors::Failure> NativeToolInverter::invert(Event event) {
  std::vector<Event> out;
  if (auto* started = event.get_if<Event::ToolCallStarted>()) {
    if (auto it = translations_.find(started->name); it != translations_.end()) {
      if (it->second.custom) custom_calls_.insert(started->index);
      started->name = it->second.name;
      started->tool_namespace = it->second.tool_namespace;
      started->custom = it->second.custom;
    }
  } else if (auto* delta = event.get_if<Event::ToolArgumentsDelta>()) {
    if (custom_calls_.contains(delta->index)) return out;
  } else if (auto* completed = event.get_if<Event::ToolCallCompleted>()) {
    events::CompletedToolCall& call = completed->call;
    if (auto it = translations_.find(call.name); it != translations_.end()) {
      call.name = it->second.name;
      call.tool_namespace = it->second.tool_namespace;
      if (it->second.custom) {
        call.custom = true;
        std::optional<std::string> input = custom_input(call.arguments);
        if (!input) return common::unexpected(custom_input_failure());
        call.arguments = std::move(*input);
      }
    }
    // Erasing tells whether deltas were held back for this index and frees it for a later call.
    // The whole text goes out as one delta first, copied before the event is moved below.
    if (custom_calls_.erase(completed->index) > 0) {
      out.emplace_back(Event::ToolArgumentsDelta{completed->index, call.arguments});
    }
  }
  out.push_back(std::move(event));
  return out;
}

}  // namespace codex_native_inversion

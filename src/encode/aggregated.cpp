/*
 * Answers questions about a finished event list for the body builders: how it ended, what usage to
 * keep and which tool names to report. The two lookups scan from the back, so the latest match
 * wins.
 */
#include "encode/aggregated.h"

#include <algorithm>

namespace encode {

const events::Event* last_terminal(std::span<const events::Event> events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->is_terminal()) return &*it;
  }
  return nullptr;
}

std::optional<events::Usage> last_complete_usage(std::span<const events::Event> events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const auto* u = it->get_if<events::Event::Usage>();
    // A later usage with one count missing is passed over: 10 in and 5 out, followed by an output
    // count alone, still gives 10 and 5.
    if (u != nullptr && u->usage.input_tokens && u->usage.output_tokens) return u->usage;
  }
  return std::nullopt;
}

void note_tool_name(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

void forget_gateway_tool(std::vector<std::string>& names, std::string_view name,
                         std::span<const events::Event> provider_events) {
  const bool provider_used =
      std::any_of(provider_events.begin(), provider_events.end(), [name](const events::Event& e) {
        const auto* used = e.get_if<events::Event::ServerToolUseCompleted>();
        return used != nullptr && used->call.name == name;
      });
  if (!provider_used) std::erase(names, name);
}

}  // namespace encode

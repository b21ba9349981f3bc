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
    if (u != nullptr && u->usage.input_tokens && u->usage.output_tokens) return u->usage;
  }
  return std::nullopt;
}

void note_tool_name(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

}  // namespace encode

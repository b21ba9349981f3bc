#pragma once
// What the relay's event guard notices about a stream's progress: which
// provider-run tools are under way and which tool calls still stream their
// arguments (both widen the read deadline), and which events count as
// progress or as the first token.

#include <cstdint>
#include <set>
#include <string>

#include "events/event.h"

namespace relay::progress {

struct ProviderTools {
  // Call ids of server tool uses whose result has not arrived.
  std::set<std::string> server_tool_uses;
  // Item ids of started hosted tool items of a calling type, not completed.
  std::set<std::string> hosted_tool_items;

  bool in_progress() const { return !server_tool_uses.empty() || !hosted_tool_items.empty(); }
  // Follows one event of the stream.
  void track(const events::Event& event);
};

// Anthropic tool calls started and not completed (indices).
struct BufferedToolArguments {
  std::set<std::uint32_t> indices;

  bool empty() const { return indices.empty(); }
  void track(const events::Event& event);
};

// Whether the event shows the provider is producing output (ends the
// first-token wait and feeds the idle timeout).
bool is_progress(const events::Event& event);
// Whether the event counts as the stream's first token.
bool is_token(const events::Event& event);

}  // namespace relay::progress

#pragma once
// The result of every non-streamed body builder.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "errors/failure.h"
#include "events/event.h"
#include "events/usage.h"

namespace encode {

struct AggregatedCompletion {
  // The JSON body; null when the list ended in a provider failure (or, for
  // messages, held a refusal): `failure` then says what to render.
  boost::json::value body;
  std::optional<errors::Failure> failure;
  // The last usage of the list that carried both input and output counts.
  std::optional<events::Usage> kept_usage;
  // Distinct names of the completed tool calls, in first-seen order.
  std::vector<std::string> tool_names;
  // The terminal was `incomplete`.
  bool incomplete = false;
};

// Steps every body builder shares.
// The last terminal event of the list, or nullptr.
const events::Event* last_terminal(std::span<const events::Event> events);
// The last usage of the list carrying both input and output counts.
std::optional<events::Usage> last_complete_usage(std::span<const events::Event> events);
// Appends `name` unless it is already listed.
void note_tool_name(std::vector<std::string>& names, const std::string& name);
// Removes `name`, a tool the gateway ran itself and showed as a server tool,
// unless the provider's own events hold a server-tool use of that name: the
// gateway's tools are not tools the attempt called, streamed or whole.
void forget_gateway_tool(std::vector<std::string>& names, std::string_view name,
                         std::span<const events::Event> provider_events);

}  // namespace encode

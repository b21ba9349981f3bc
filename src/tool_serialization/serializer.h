#pragma once
// Keeps only the first tool call of a stream, for deployments whose clients
// cannot take parallel calls: every event of a later call is dropped.

#include <cstdint>
#include <optional>
#include <set>

#include "events/event.h"

namespace tool_serialization {

class ToolCallSerializer {
 public:
  // Whether the event goes on. Tool-call events are the tool call's start,
  // argument deltas and completion (by tool index) and the provider's
  // function and custom tool-call items (by output index); all other events
  // pass.
  bool admit(const events::Event& event);

  const std::optional<std::uint32_t>& active() const { return active_; }
  const std::set<std::uint32_t>& suppressed() const { return suppressed_; }

 private:
  // The first call's index; never changes once set.
  std::optional<std::uint32_t> active_;
  std::set<std::uint32_t> suppressed_;
};

}  // namespace tool_serialization

#include "tool_search/withholder.h"

#include <boost/json/object.hpp>

#include "common/saturating.h"

namespace tool_search {

using events::Event;

void ToolSearchWithholder::arm(std::string_view tool_name) {
  if (tool_name.empty()) return;
  tool_name_ = std::string(tool_name);
}

bool ToolSearchWithholder::pass(const Event& event) {
  if (!tool_name_) return true;
  if (const auto* started = event.get_if<Event::ToolCallStarted>()) {
    if (started->name != *tool_name_) return true;
    in_flight_.insert(started->index);
    return false;
  }
  if (const auto* delta = event.get_if<Event::ToolArgumentsDelta>()) return !in_flight_.contains(delta->index);
  if (const auto* done = event.get_if<Event::ToolCallCompleted>()) {
    const bool was_in_flight = in_flight_.erase(done->index) > 0;
    if (!was_in_flight && done->call.name != *tool_name_) return true;
    held_bytes_ = common::saturating_add(held_bytes_, done->call.arguments.size());
    if (held_.size() >= kMaxHeldCalls || held_bytes_ > kMaxHeldArgumentBytes) {
      overflow_ = true;
    } else {
      held_.push_back({done->call.id, done->call.name, done->call.arguments, done->index});
    }
    return false;
  }
  return true;
}

boost::json::array ToolSearchWithholder::calls_json() const {
  boost::json::array calls;
  for (const WithheldSearchCall& c : held_) {
    boost::json::object call;
    call["call_id"] = c.call_id;
    call["name"] = c.name;
    call["arguments"] = c.arguments;
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace tool_search

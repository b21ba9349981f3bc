#pragma once
// The closing "delta" of a messages stream: why the message stopped.

#include <optional>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "events/event.h"

namespace encode_messages::terminal {

// {"stop_reason","stop_sequence"[,"safeguard_results"]} for a terminal event;
// `tool_use_seen` tells whether a (non-server) tool call was started.
boost::json::object message_delta_body(const events::Event& terminal, bool tool_use_seen,
                                       const std::optional<boost::json::value>& safeguard_results);

}  // namespace encode_messages::terminal

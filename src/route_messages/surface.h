#pragma once
// What the messages routes (messages and token counting) do differently on
// the shared road: the key may come from `x-api-key`, the surface is
// "messages", `anthropic-beta` goes to the control plane, nothing is
// replayed, and every error they render is in the Anthropic shape.

#include "route_road/road.h"

namespace route_messages {

extern const route_road::Surface kMessagesSurface;

}  // namespace route_messages

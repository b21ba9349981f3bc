#pragma once
// Provider tokens echoed into messages and diagnostics pass the one filter
// for outside tokens (text/wire_token.h).

#include "text/wire_token.h"

namespace events {

using text::bounded_wire_token;
using text::is_wire_token;
using text::kNonIdentifier;

}  // namespace events

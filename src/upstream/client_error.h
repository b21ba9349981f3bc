#pragma once
// Transport errors of the upstream client as failure details: errors from
// curl are worded by the shared transport classifier, errors the gateway
// raised itself (the endpoint guard, an invalid header) by their own kind.

#include <string>
#include <string_view>

#include "upstream/network/transport_error.h"

namespace upstream {

// "timed out", "connect failed", "request failed", …
std::string_view client_error_kind(const network::TransportError& error);
// The phase word ("open" or "stream"), a blank, the kind, and the bounded,
// masked cause.
std::string client_error_detail(std::string_view phase, const network::TransportError& error);

}  // namespace upstream

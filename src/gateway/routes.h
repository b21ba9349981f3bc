#pragma once
// The route table.

#include <memory>

#include "server/app_state.h"
#include "server/http/router.h"

namespace gateway {

namespace http = server::http;
using server::AppState;

// Every route in registration order, the usage routes only when
// `native_usage_enabled`; unlisted paths go to `unknown_route`.
std::shared_ptr<const http::Router> build_routes(const AppState& state,
                                                 bool native_usage_enabled);

}  // namespace gateway

#pragma once
// The requests the server answers itself: liveness, readiness, metrics,
// usage, the model list and detail (through the control plane), and the
// fallback for unserved paths.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/expected.h"
#include "errors/public_error.h"
#include "server/app_state.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace gateway {

namespace http = server::http;
using http::Request;
using http::Response;
using server::AppState;

boost::asio::awaitable<Response> health_live();
boost::asio::awaitable<Response> health_ready(AppState state);
boost::asio::awaitable<Response> metrics_json(AppState state);
boost::asio::awaitable<Response> metrics_text(AppState state);
boost::asio::awaitable<Response> usage_json(AppState state, const Request& request);
boost::asio::awaitable<Response> usage_page(AppState state, const Request& request);
boost::asio::awaitable<Response> models(AppState state, const Request& request);
boost::asio::awaitable<Response> model_detail(AppState state, const Request& request);
boost::asio::awaitable<Response> unknown_route();

// "{}" without an `authorization` header; with one, {"raw_key":…} of its
// bearer key, or that reader's 401.
common::Expected<std::string, errors::PublicError> usage_argument(const Request& request);

}  // namespace gateway

/*
 * Answers requests either directly or by asking the control plane over the bridge. Handlers that
 * read a key do so first and stop with that reader's error before any bridge call. The shared
 * helpers then put a deadline on the call, turn a failure into a ready error response, and either
 * relay the JSON reply or pull one string out of it. Readiness differs: it folds a failed call
 * into its own 503. No state is kept here between requests.
 */
#include "gateway/handlers.h"

#include <boost/json/object.hpp>

#include "bridge/bounded_call.h"
#include "bridge/bridge.h"
#include "diag/diag.h"
#include "errors/failure.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "respond/control_plane.h"
#include "respond/respond.h"

namespace gateway {

namespace {

Response internal_error() { return respond::error_response(errors::PublicError::internal_error()); }

// The control plane's reply, bounded like every call made for a request by
// the request's deadline; the timeout's answer when the method runs longer.
boost::asio::awaitable<common::Expected<std::string, Response>> call(AppState& state, const char* method,
                                                                     std::string argument) {
  // The deadline is counted from this call: with a request_timeout of 30 seconds, a call made 5
  // seconds into a request may run until second 35.
  auto reply = co_await bridge::call_by_deadline(*state.bridge, method, std::move(argument),
                                                std::chrono::steady_clock::now() + state.request_timeout);
  // The error side is a finished response, so a caller can return it as it is without mapping it
  // again.
  if (!reply) co_return common::unexpected(respond::error_response(reply.error()));
  co_return std::move(*reply);
}

Response text_response(std::string_view content_type, std::string body) {
  Response r;
  r.headers.push_back({"content-type", std::string(content_type)});
  r.body = std::move(body);
  return r;
}

// Calls `method` and answers its JSON reply, compacted, with 200.
boost::asio::awaitable<Response> pass_through(AppState& state, const char* method,
                                              std::string argument) {
  auto reply = co_await call(state, method, std::move(argument));
  if (!reply) co_return std::move(reply).error();
  auto written = respond::relayed_json(method, *reply);
  if (!written) co_return respond::error_response(written.error());
  co_return respond::json_text_response(200, std::move(*written));
}

// Calls `method` and answers the string under `key` of its JSON object reply.
boost::asio::awaitable<Response> string_member(AppState& state, const char* method,
                                               std::string argument, std::string_view key,
                                               std::string_view content_type) {
  auto reply = co_await call(state, method, std::move(argument));
  if (!reply) co_return std::move(reply).error();
  auto parsed = respond::reply_json(method, *reply);
  if (!parsed) co_return respond::error_response(parsed.error());
  // `get_object` needs an object, so the kind is tested first. A reply of another kind leaves the
  // pointer null and takes the same branch as an absent key.
  const boost::json::value* member = parsed->is_object() ? parsed->get_object().if_contains(key) : nullptr;
  if (member == nullptr || !member->is_string()) {
    // With the key "text", a reply of [] is reported as "not an object" with an empty key, and
    // {"text":1} as "missing or not a string" with "text". The client gets just the general
    // internal error.
    diag::wire_contract_failed(method, parsed->is_object() ? "missing or not a string" : "not an object",
                               parsed->is_object() ? key : std::string_view());
    co_return internal_error();
  }
  co_return text_response(content_type, std::string(member->get_string()));
}

}  // namespace

common::Expected<std::string, errors::PublicError> usage_argument(const Request& request) {
  // An absent header is the one case that means "no key". A header that is present but yields no
  // key is an error and does not fall back to "{}".
  if (request.headers.find("authorization") == nullptr) return std::string("{}");
  auto key = respond::bearer_key(request.headers);
  if (!key) return common::unexpected(std::move(key).error());
  return respond::key_argument(*key);
}

// Uses neither the state nor the bridge, so the answer does not depend on the control plane
// responding.
boost::asio::awaitable<Response> health_live() {
  boost::json::object o;
  o["status"] = "live";
  co_return respond::json_response(200, o);
}

boost::asio::awaitable<Response> health_ready(AppState state) {
  auto reply = co_await call(state, "readiness", "{}");
  boost::json::object o;
  // The match is on exact text: "true" gives 200, while "false", "true" with added whitespace, a
  // timeout or another failed call gives 503, and the call's own error response is dropped.
  if (reply && *reply == "true") {
    o["status"] = "ready";
    co_return respond::json_response(200, o);
  }
  o["status"] = "not_ready";
  co_return respond::json_response(503, o);
}

boost::asio::awaitable<Response> metrics_json(AppState state) {
  co_return co_await pass_through(state, "metrics_json", "{}");
}

boost::asio::awaitable<Response> metrics_text(AppState state) {
  co_return co_await string_member(state, "metrics_text", "{}", "text",
                                   "text/plain; version=0.0.4; charset=utf-8");
}

// The state is copied into the coroutine, but the request is a reference and must outlive the
// awaitable. The same holds for the handlers below that take a request.
boost::asio::awaitable<Response> usage_json(AppState state, const Request& request) {
  auto argument = usage_argument(request);
  if (!argument) co_return respond::error_response(argument.error());
  co_return co_await pass_through(state, "usage_json", std::move(*argument));
}

boost::asio::awaitable<Response> usage_page(AppState state, const Request& request) {
  auto argument = usage_argument(request);
  if (!argument) co_return respond::error_response(argument.error());
  co_return co_await string_member(state, "usage_page", std::move(*argument), "html",
                                   "text/html; charset=utf-8");
}

// The key is read unconditionally here; there is no "{}" argument for a request without the
// header, as there is for usage.
boost::asio::awaitable<Response> models(AppState state, const Request& request) {
  auto key = respond::bearer_key(request.headers);
  if (!key) co_return respond::error_response(key.error());
  co_return co_await pass_through(state, "models", respond::key_argument(*key));
}

boost::asio::awaitable<Response> model_detail(AppState state, const Request& request) {
  auto key = respond::bearer_key(request.headers);
  if (!key) co_return respond::error_response(key.error());
  const std::string* model_id = request.param("model_id");
  boost::json::object o;
  o["raw_key"] = *key;
  // A missing parameter is sent as an empty string, which leaves the answer to the control plane.
  o["model_id"] = model_id != nullptr ? *model_id : std::string();
  co_return co_await pass_through(state, "model_detail", jsonio::compact_json(o));
}

// The path list is fixed text, so changing the route table does not change it.
boost::asio::awaitable<Response> unknown_route() {
  co_return respond::error_response(errors::PublicError::make(
      404, "unknown_route",
      "Unknown route. The gateway serves /v1/models, /v1/chat/completions, /v1/responses, "
      "/v1/messages, /v1/messages/count_tokens, /health/live, /health/ready, /metrics, "
      "/metrics.json, /usage, and /usage.json.",
      "invalid_request_error"));
}

}  // namespace gateway

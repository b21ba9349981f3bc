#include "respond/served.h"

#include <utility>

#include "respond/header_text.h"

namespace respond {

std::optional<HeaderPairs> served_headers(const ServedIdentity& identity, std::size_t depth,
                                          const std::optional<std::string>& client_request_id) {
  const deployment_wire::DeploymentWire* rung =
      identity.route != nullptr && depth < identity.route->size() ? &(*identity.route)[depth] : nullptr;
  HeaderPairs out;
  out.reserve(9);
  out.emplace_back("x-request-id", identity.request_id);
  out.emplace_back("x-gateway-alias", identity.alias);
  out.emplace_back("x-gateway-alias-revision", identity.alias_revision_id);
  out.emplace_back("x-gateway-canonical-model", identity.exact_model_id);
  out.emplace_back("x-gateway-provider", rung != nullptr ? rung->provider : std::string());
  out.emplace_back("x-gateway-deployment", rung != nullptr ? rung->deployment_id : std::string());
  out.emplace_back("x-gateway-route-depth", std::to_string(depth));
  out.emplace_back("x-gateway-route-reason", identity.route_reason);
  if (client_request_id) out.emplace_back("x-client-request-id", *client_request_id);
  for (const auto& pair : out) {
    if (!valid_header_value(pair.second)) return std::nullopt;
  }
  return out;
}

std::optional<std::string> client_request_id(const server::http::Headers& headers) {
  return latin1_header(headers, "x-client-request-id");
}

namespace {

std::optional<server::http::Response> with_headers(server::http::Response r, const ServedIdentity& identity,
                                                   std::size_t depth,
                                                   const std::optional<std::string>& client_request_id,
                                                   std::size_t reserve = 0) {
  std::optional<HeaderPairs> served = served_headers(identity, depth, client_request_id);
  if (!served) return std::nullopt;
  // The host's texts were measured when its document was read; the
  // client's echoed id, last, is left out alone when the head has no room
  // for it.
  for (auto& [name, value] : *served) {
    const bool echoed = name == "x-client-request-id";
    if (add_header(r, name, value, reserve)) continue;
    if (!echoed) return std::nullopt;
    header_dropped(r, name);
  }
  return r;
}

}  // namespace

std::optional<server::http::Response> served_json_response(const ServedIdentity& identity, std::size_t depth,
                                                           const std::optional<std::string>& client_request_id,
                                                           std::string json) {
  server::http::Response r;
  r.headers.push_back({"content-type", "application/json"});
  auto out = with_headers(std::move(r), identity, depth, client_request_id);
  if (out) out->body = std::move(json);
  return out;
}

std::optional<server::http::Response> served_body_response(const ServedIdentity& identity, std::size_t depth,
                                                           const std::optional<std::string>& client_request_id,
                                                           std::string content_type, std::string body) {
  if (!valid_header_value(content_type)) return std::nullopt;
  const std::size_t last = text::header_line_bytes("content-type", content_type);
  auto out = with_headers(server::http::Response{}, identity, depth, client_request_id, last);
  if (!out || !add_header(*out, "content-type", content_type)) return std::nullopt;
  out->body = std::move(body);
  return out;
}

}  // namespace respond

#include "route_messages/errors.h"

#include "encode_messages/errors/error_body.h"
#include "jsonio/compact_json.h"
#include "respond/respond.h"

namespace route_messages {

server::http::Response messages_error_response(const errors::PublicError& error) {
  server::http::Response r;
  r.status = respond::sent_status(error.status_code);
  r.headers.push_back({"content-type", "application/json"});
  if (error.retry_after_seconds) r.headers.push_back({"retry-after", std::to_string(*error.retry_after_seconds)});
  r.body = jsonio::compact_json(encode_messages::errors::anthropic_error_body(error));
  return r;
}

common::Expected<std::string, errors::PublicError> messages_api_key(const server::http::Headers& headers) {
  if (const std::string* value = headers.find("x-api-key")) {
    if (std::optional<std::string_view> key = respond::key_text(*value)) return std::string(*key);
  }
  if (auto bearer = respond::bearer_key(headers)) return std::move(*bearer);
  return common::unexpected(errors::PublicError::make(
      401, "invalid_key", "A valid API key is required: send x-api-key or Authorization: Bearer.",
      "authentication_error"));
}

}  // namespace route_messages

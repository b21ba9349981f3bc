#pragma once
// The messages routes' own error shape and key reading.

#include <string>

#include "common/expected.h"
#include "errors/public_error.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace route_messages {

// A public error in the Anthropic shape: status (500 outside 100 to 999),
// content type and "retry-after" only.
server::http::Response messages_error_response(const errors::PublicError& error);

// The trimmed `x-api-key` when it is valid header text and not blank, else
// the bearer key; 401 "invalid_key" naming both when neither is there.
common::Expected<std::string, errors::PublicError> messages_api_key(const server::http::Headers& headers);

}  // namespace route_messages

#pragma once
// POST /v1/files: one file uploaded as multipart/form-data, handed to the
// control plane's "file_create" in Base64 with its purpose and file name.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "multipart/parser.h"
#include "server/app_state.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace route_batches {

// The route's body limit (110 MiB), which also bounds the file's bytes.
inline constexpr std::uint64_t kUploadLimit = 115343360;

// 413 "request_too_large" for a body past the limit, else 400
// "invalid_request" for an upload that is malformed or cut short.
server::http::Response multipart_error_response(multipart::Failure failure);

boost::asio::awaitable<server::http::Response> files_create(server::AppState state, server::http::Request& request);

}  // namespace route_batches

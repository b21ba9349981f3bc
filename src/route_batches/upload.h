#pragma once
// POST /v1/files: one file uploaded as multipart/form-data, handed to the
// control plane's "file_create" in Base64 with its purpose and file name.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "multipart/parser.h"
#include "server/app_state.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace route_batches {

// The route's body limit (110 MiB), which also bounds the file's bytes.
inline constexpr std::uint64_t kUploadLimit = 115343360;

// The "file_create" argument: the members of `head` (an object with at
// least one member), then "content_b64", the Base64 of `file`, as compact
// JSON built in one allocation of exactly its size.
std::string file_create_argument(const boost::json::value& head, std::string_view file);

boost::asio::awaitable<server::http::Response> files_create(server::AppState state, server::http::Request& request);

}  // namespace route_batches

#pragma once
// Header values as the gateway sends them: its header texts (UTF-8) go out
// as Latin-1 bytes, a character above U+00FF becoming "?", the way request
// header values are read. Every response builder adds its pairs through
// this one helper.

#include <string>
#include <string_view>

#include "server/http/response.h"

namespace respond {

// Adds one header line whose value is text; false, adding nothing, when
// HTTP cannot carry the pair.
bool add_header(server::http::Response& response, std::string name, std::string_view text);

}  // namespace respond

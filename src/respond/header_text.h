#pragma once
// Header values as the gateway sends them: its header texts (UTF-8) go out
// as Latin-1 bytes, a character above U+00FF becoming "?", the way request
// header values are read; the one-body routes' served headers go out as the
// UTF-8 bytes of their texts. Every response builder adds its pairs through
// this one helper.

#include <string>
#include <string_view>

#include "server/http/response.h"

namespace respond {

enum class HeaderBytes : bool { latin1, utf8 };

// Adds one header line whose value is text, written as `bytes` says; false,
// adding nothing, when HTTP cannot carry the pair.
bool add_header(server::http::Response& response, std::string name, std::string_view text,
                HeaderBytes bytes = HeaderBytes::latin1);

}  // namespace respond

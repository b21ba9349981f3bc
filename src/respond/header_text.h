#pragma once
// Header values as the gateway sends them, alike on every route: its
// texts (the host's, the gateway's own) go out as their UTF-8 bytes as
// given; a client's request id, read from its bytes as Latin-1, is echoed
// as those very bytes. Every response builder adds its pairs through this
// one helper, which also keeps the head within what both transports carry
// (`text::kResponseHeadBytes`): a text past that would make the HTTP
// library refuse the whole head, and the answer with it.

#include <cstddef>
#include <string>
#include <string_view>

#include "respond/respond.h"
#include "server/http/response.h"
#include "text/header_room.h"

namespace respond {

// The bytes the text of header `name` goes out as (above).
std::string header_bytes(std::string_view name, std::string_view text);

// What the response's header lines weigh now (`text::header_line_bytes`).
std::size_t head_bytes(const server::http::Response& response);

// Adds one header line whose value is text, written as `header_bytes`
// says; false, adding nothing, when HTTP cannot carry the pair or it would
// take the head past `text::kResponseHeadBytes` less `reserve` (room a
// builder keeps for a line it adds after).
bool add_header(server::http::Response& response, std::string name, std::string_view text,
                std::size_t reserve = 0);

// Adds each pair in order; one that cannot be added is left out alone, with
// its "response_header_dropped" line, so that the answer itself still goes
// out.
void add_headers(server::http::Response& response, const HeaderPairs& headers);

// The "response_header_dropped" line of a pair left out of `response`.
void header_dropped(const server::http::Response& response, std::string_view name);

}  // namespace respond

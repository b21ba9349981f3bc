#pragma once
// Reading an HTTP/1.1 request: the parser as the server sets it up, and the
// request a route sees made from the head it parsed. No sockets here, so
// that the fuzz harness drives the same code the connections do.

#include <cstdint>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "server/http/request.h"

namespace server::http {

using H1Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

inline constexpr std::uint32_t kH1HeaderLimit = 64 * 1024;

// The server's limits: 64 KiB of head; no body limit of the parser's own
// (the body reader applies the route's).
void configure_parser(H1Parser& parser);

// Method, path, query (after "?", without it) and lower-case header names
// of a parsed head.
void fill_request_head(const H1Parser::value_type& head, Request& request);

}  // namespace server::http

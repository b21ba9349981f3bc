#pragma once
// Reading an HTTP/1.1 request: the parser as the server sets it up, and the
// request a route sees made from the head it parsed. No sockets here, so
// that the fuzz harness drives the same code the connections do.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "server/http/request.h"

namespace server::http {

using H1Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

inline constexpr std::uint32_t kH1HeaderLimit = 64 * 1024;

// The server's limits: 64 KiB of head; no body limit of the parser's own
// (the body reader applies the route's).
void configure_parser(H1Parser& parser);

// Finds where a head ends as its bytes arrive, and refuses a line that does
// not end in CRLF: a bare LF or a bare CR. The parser would wait for a CRLF
// CRLF that may never come (and then for the head's deadline); the head is
// refused as soon as the bad line end is seen. Each call scans only the
// bytes it has not seen, so a head costs one pass however it arrives.
class HeadLineEnds {
 public:
  enum class State : std::uint8_t { more, whole, bad };
  // `head` is the request's bytes from its first, more of them each call
  // (whatever follows the head may be there too, and is not looked at).
  State scan(std::string_view head);

 private:
  std::size_t scanned_ = 0;
};

// The status a parsed head is refused with before any route sees it, as
// RFC 9112 asks: a Transfer-Encoding whose last coding is not `chunked`
// (400: where the body ends cannot be known, so the connection closes and
// nothing after the head is read as a request), `chunked` twice (400), a
// coding before `chunked` (501: the server decodes no other), a
// Transfer-Encoding on HTTP/1.0 (400), and an HTTP/1.1 request without a
// Host, or any request with more than one (400).
std::optional<unsigned> head_refusal(const H1Parser::value_type& head);

// Method, path, query (after "?", without it) and lower-case header names
// of a parsed head.
void fill_request_head(const H1Parser::value_type& head, Request& request);

}  // namespace server::http

#pragma once
// Reading an HTTP/1.1 request: the parser as the server sets it up, and the
// request a route sees made from the head it parsed. No sockets here, so
// that the fuzz harness drives the same code the connections do.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include "server/http/request.h"

namespace server::http {

using H1Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

inline constexpr std::uint32_t kH1HeaderLimit = 64 * 1024;
// A chunk line (its size and extensions, without the CRLF that ends it) is
// at most this long: honest senders write a few hex digits.
inline constexpr std::size_t kChunkLineLimit = 4 * 1024;
// A chunked body's trailer section (its fields and the empty line that ends
// it) is at most this long, within the head's limit: the parser makes a
// field of each trailer, and a field value of 64 KiB would make it throw.
inline constexpr std::size_t kTrailerLimit = 32 * 1024;

// The server's limits: 64 KiB of head; no body limit of the parser's own
// (the body reader applies the route's).
void configure_parser(H1Parser& parser);

// Finds where a head ends as its bytes arrive, and refuses a line that does
// not end in CRLF (a bare LF or a bare CR) and a field line that starts
// with a blank (a folded value). The parser would wait for a CRLF
// CRLF that may never come (and then for the head's deadline); the head is
// refused as soon as the bad line end is seen. Empty lines before the
// request line are skipped (a client may send a CRLF after a body). Each
// call scans only the bytes it has not seen, so a head costs one pass
// however it arrives; a head not whole within the limit (the empty lines
// before it included) is too long, and nothing past the limit is scanned.
class HeadLineEnds {
 public:
  enum class State : std::uint8_t { more, whole, bad, too_long };
  // `bytes` are the connection's unread bytes from the head's first, the
  // same first byte and more of them each call (whatever follows the head
  // may be there too, and is not looked at).
  State scan(std::string_view bytes);
  // The empty lines before the request line, once whole.
  std::size_t start() const { return start_; }
  // One past the head's last byte (its empty line's LF), once whole.
  std::size_t end() const { return end_; }

 private:
  std::size_t scanned_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// One step of reading a head: more bytes are needed, or the parser holds
// the whole head (`taken` bytes of the connection's, empty lines before it
// included), or the head is refused with `status` (400, or 431 for a head
// past the limit) and the connection is to close after the answer.
struct HeadStep {
  enum class Kind : std::uint8_t { more, whole, refused };
  Kind kind = Kind::more;
  unsigned status = 0;
  std::size_t taken = 0;
};

// Reads one request's head into a parser as its bytes arrive. No byte
// reaches the parser before the head is whole, so the line-end check and
// the parser see exactly the head's bytes, once each, however the reads
// split them.
class HeadReader {
 public:
  // `bytes` as `HeadLineEnds::scan` takes them; the caller drops `taken`
  // bytes once the head is whole.
  HeadStep put(std::string_view bytes, H1Parser& parser);

 private:
  HeadLineEnds ends_;
};

// One step of reading a body: bytes the parser took from the connection's,
// body bytes it wrote to the room, whether it needs more bytes than it was
// given, and a refusal (400 for bad framing or a chunk line past its bound,
// 431 for a trailer section past its bound) after which the connection
// closes. A chunk whose size takes the body past its limit is not framing
// at fault: the body is over its limit, as a declared length past it is.
struct BodyStep {
  std::size_t taken = 0;
  std::size_t filled = 0;
  bool more = false;
  unsigned refusal = 0;
  bool over_limit = false;
};

// Reads a request's body from the connection's bytes, bounding the framing
// bytes a chunked body makes the connection hold: a chunk line and the
// trailer section are refused once past their bounds, whole or still
// arriving, so that the verdict does not depend on how the bytes arrive and
// the bytes held for framing stay within the bounds. A chunked body whose
// chunk sizes pass `limit` is over it once the line that says so is read.
// Made before the parser reads any of the body, and kept in place while it
// does (the parser calls back into it).
class BodyReader {
 public:
  BodyReader(H1Parser& parser, std::optional<std::uint64_t> limit);
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // Lowers the limit (before the body is read, or as it is).
  void limit(std::uint64_t most);

  // Puts the connection's unread bytes to the parser, the body going to
  // `room` (`size` > 0 bytes). The caller drops `taken` bytes.
  BodyStep put(std::string_view bytes, char* room, std::size_t size);

  // The parser's report of a chunk line read whole: the size of the data
  // that follows it.
  void operator()(std::uint64_t size, boost::beast::string_view extensions, boost::system::error_code& ec);

 private:
  // The status that refuses a chunk line at the start of `bytes` (after the
  // CRLF of the data before it), whole or still arriving, if any.
  unsigned line_refusal(std::string_view bytes);

  H1Parser& parser_;
  // The bytes of the current chunk's data still to come; none at a chunk
  // line.
  std::uint64_t data_left_ = 0;
  std::optional<std::uint64_t> limit_;
  // The sum of the chunk sizes read so far.
  std::uint64_t announced_ = 0;
  // Over the bytes at a chunk line: how far they were scanned for the
  // line's end, and where that end is, once found.
  std::size_t scanned_ = 0;
  std::size_t line_end_ = 0;
};

// The status a parsed head is refused with before any route sees it, as
// RFC 9112 asks: a Transfer-Encoding whose last coding is not `chunked`
// (400: where the body ends cannot be known, so the connection closes and
// nothing after the head is read as a request), `chunked` twice (400), a
// coding before `chunked` (501: the server decodes no other), a
// Transfer-Encoding on HTTP/1.0 (400), an HTTP/1.1 request without a
// Host, or any request with more than one (400), and an absolute-form
// target without an origin (400).
std::optional<unsigned> head_refusal(const H1Parser::value_type& head);

// Method, path, query (after "?", without it) and lower-case header names
// of a parsed head. An absolute-form target (`http://host/path?q`) is read
// as its path and query, and the authority it names becomes the Host field
// (a client sends both; where they differ, the target's is the one meant).
// A target with no origin (an http URI without a host, or with user
// information) is refused by `head_refusal`.
void fill_request_head(const H1Parser::value_type& head, Request& request);

// Whether a request asks for a WebSocket: an HTTP/1.1 GET whose Connection
// list holds "upgrade" and whose Upgrade list holds "websocket", each list
// read over all its lines.
bool asks_upgrade(const H1Parser::value_type& head, const Request& request);

// Puts the lines of a field on one, joined by commas, which means the same:
// for readers (Beast's WebSocket handshake) that read a field's first line
// only.
void join_field_lines(H1Parser::value_type& head, boost::beast::http::field name);

}  // namespace server::http

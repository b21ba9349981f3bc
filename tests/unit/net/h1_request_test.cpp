// Reading an HTTP/1.1 head: where it ends and which line ends it refuses,
// however its bytes arrive, and the framing a parsed head is refused for.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/field.hpp>

#include "server/http/h1_request.h"

namespace {

using server::http::HeadLineEnds;
using State = HeadLineEnds::State;

// The verdict on `bytes` arriving in two pieces cut at `cut`, each piece
// scanned with all that came before it, as a connection scans its buffer.
State scan_cut(std::string_view bytes, std::size_t cut) {
  HeadLineEnds ends;
  State first = ends.scan(bytes.substr(0, cut));
  if (first != State::more) return first;
  return ends.scan(bytes);
}

TEST(HeadLineEnds, TheVerdictIsTheSameWhereverTheBytesAreCut) {
  struct Case {
    std::string_view bytes;
    State state;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", State::whole},
      // What follows the head is its body: never looked at.
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\nx\ny\rz", State::whole},
      {"GET / HTTP/1.1\r\nHost: t\r\n\r", State::more},
      {"GET / HTTP/1.1\r\nHost: t\r\n", State::more},
      {"GET / HTTP/1.1\nHost: t\r\n\r\n", State::bad},
      {"GET / HTTP/1.1\r\nHost: t\n\r\n", State::bad},
      {"GET / HTTP/1.1\r\nHost: t\r\n\n", State::bad},
      {"GET / HTTP/1.1\rHost: t\r\n\r\n", State::bad},
      {"GET / HTTP/1.1\r\nHost: t\r\r\n\r\n", State::bad},
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\r\n", State::bad},
      {"\n", State::bad},
      // Empty lines before the request line are skipped, not ended on.
      {"\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n", State::whole},
      {"\r\n\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n", State::whole},
      {"\r\n\r\n", State::more},
      {"\r\n\nGET / HTTP/1.1\r\nHost: t\r\n\r\n", State::bad},
      // A line that starts with a blank folds the one before it; blanks
      // inside a line, or at the body's start, are no fold.
      {"GET / HTTP/1.1\r\nHost: t\r\nX: a\r\n b\r\n\r\n", State::bad},
      {"GET / HTTP/1.1\r\nHost: t\r\nX: a\r\n\tb\r\n\r\n", State::bad},
      {"GET / HTTP/1.1\r\n Host: t\r\n\r\n", State::bad},
      {"GET / HTTP/1.1\r\nHost: t\r\nX: a \t b \r\n\r\n \t", State::whole},
  };
  for (const Case& c : cases) {
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      EXPECT_EQ(scan_cut(c.bytes, cut), c.state) << c.bytes << " cut at " << cut;
    }
  }
}

TEST(HeadLineEnds, AHeadNotWholeWithinTheLimitIsTooLongAndNothingPastItIsScanned) {
  const std::size_t limit = server::http::kH1HeaderLimit;
  const std::string start = "GET / HTTP/1.1\r\nHost: t\r\nX-A: ";
  const std::string fits = start + std::string(limit - start.size() - 4, 'a') + "\r\n\r\n";
  const std::string over = start + std::string(limit - start.size() - 3, 'a') + "\r\n\r\n";
  HeadLineEnds a;
  EXPECT_EQ(a.scan(fits), State::whole);
  EXPECT_EQ(a.end(), limit);
  HeadLineEnds b;
  EXPECT_EQ(b.scan(over), State::too_long);
  // Empty lines before the head count against the limit too.
  HeadLineEnds c;
  EXPECT_EQ(c.scan("\r\n" + fits), State::too_long);
  HeadLineEnds d;
  EXPECT_EQ(d.scan(std::string(limit, '\r').replace(1, 1, "\n")), State::bad);
}

// Puts `bytes` to a head reader cut into pieces of `piece` bytes (0: whole),
// each call with all that came before, as a connection's buffer holds them.
struct ReadHead {
  server::http::HeadStep step;
  std::string target;
  std::string host;
};

ReadHead read_head(std::string_view bytes, std::size_t piece) {
  server::http::H1Parser parser;
  server::http::configure_parser(parser);
  server::http::HeadReader reader;
  ReadHead out;
  for (std::size_t have = piece == 0 ? bytes.size() : std::min(piece, bytes.size());;
       have = std::min(bytes.size(), have + piece)) {
    out.step = reader.put(bytes.substr(0, have), parser);
    if (out.step.kind != server::http::HeadStep::Kind::more || have == bytes.size()) break;
  }
  if (out.step.kind == server::http::HeadStep::Kind::whole) {
    out.target = std::string(parser.get().target());
    out.host = std::string(parser.get()[boost::beast::http::field::host]);
  }
  return out;
}

TEST(HeadReader, EveryHeadIsReadAsWholeHowsoeverItsBytesArrive) {
  using Kind = server::http::HeadStep::Kind;
  for (std::string_view path : {"/x", "/health/live-and-then-some"}) {
    for (std::size_t host = 0; host < 40; ++host) {
      for (std::string_view before : {"", "\r\n"}) {
        const std::string head = std::string(before) + "GET " + std::string(path) + " HTTP/1.1\r\nHost: " +
                                 std::string(host, 'h') + "\r\n\r\n";
        const std::string sent = head + "NEXT";
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{24}}) {
          const ReadHead r = read_head(sent, piece);
          ASSERT_EQ(r.step.kind, Kind::whole) << head << " in pieces of " << piece;
          EXPECT_EQ(r.step.taken, head.size());
          EXPECT_EQ(r.target, path);
          EXPECT_EQ(r.host, std::string(host, 'h'));
        }
      }
    }
  }
}

TEST(HeadReader, RefusalsAreTheSameHowsoeverTheBytesArrive) {
  struct Case {
    std::string bytes;
    unsigned status;
  };
  const Case cases[] = {
      {"GET /x HTTP/1.1\r\nHost: h\n\r\n", 400},
      {"GET /x HTTP/1.1\nHost: hhhhhhhhhhhhhhh\r\n\r\n", 400},
      {"GET /x HTTP/9.9\r\nHost: h\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHo st: h\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nX: " + std::string(server::http::kH1HeaderLimit, 'a') + "\r\n\r\n", 431},
      // A folded value, short or past the parser's own 4 KiB for one, in a
      // head well within the limit.
      {"GET /x HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: h\r\nX: a\r\n " + std::string(5000, 'b') + "\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{24}}) {
      if (piece == 1 && c.bytes.size() > 4096) continue;
      const ReadHead r = read_head(c.bytes, piece);
      EXPECT_EQ(r.step.kind, server::http::HeadStep::Kind::refused) << c.bytes.substr(0, 40) << " " << piece;
      EXPECT_EQ(r.step.status, c.status) << c.bytes.substr(0, 40) << " " << piece;
    }
  }
}

// Reads a chunked body after its head, the bytes arriving in pieces of
// `piece` (0: whole): the body read, and the refusal or "partial".
struct ReadBody {
  std::string body;
  unsigned refusal = 0;
  bool over_limit = false;
  bool done = false;
  std::size_t most_held = 0;  // the most bytes held while waiting for more
};

ReadBody read_chunked(std::string_view body_bytes, std::size_t piece,
                      std::optional<std::uint64_t> limit = std::nullopt) {
  const std::string head = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  server::http::H1Parser parser;
  server::http::configure_parser(parser);
  server::http::HeadReader head_reader;
  EXPECT_EQ(head_reader.put(head, parser).kind, server::http::HeadStep::Kind::whole);
  // As a handler's reader tells it, once the head is read.
  server::http::BodyReader reader(parser, std::nullopt);
  if (limit) reader.limit(*limit);
  ReadBody out;
  std::string pending;
  std::size_t at = 0;
  char room[64];
  while (!parser.is_done()) {
    const server::http::BodyStep step = reader.put(pending, room, sizeof room);
    out.body.append(room, step.filled);
    pending.erase(0, step.taken);
    if (step.refusal != 0 || step.over_limit) {
      out.refusal = step.refusal;
      out.over_limit = step.over_limit;
      return out;
    }
    if (step.more || (step.taken == 0 && step.filled == 0)) {
      out.most_held = std::max(out.most_held, pending.size());
      if (at == body_bytes.size()) return out;
      const std::size_t n = piece == 0 ? body_bytes.size() - at : std::min(piece, body_bytes.size() - at);
      pending.append(body_bytes.substr(at, n));
      at += n;
    }
  }
  out.done = true;
  return out;
}

TEST(BodyReader, ChunkLinesAndTrailersAreBoundedHowsoeverTheyArrive) {
  const std::size_t line = server::http::kChunkLineLimit;
  const std::size_t trailers = server::http::kTrailerLimit;
  struct Case {
    const char* name;
    std::string bytes;
    unsigned refusal;  // 0: read whole as "ab"
  };
  const Case cases[] = {
      {"plain", "1\r\na\r\n1\r\nb\r\n0\r\n\r\n", 0},
      {"extension at the bound", "1;e=" + std::string(line - 4, 'x') + "\r\na\r\n1\r\nb\r\n0\r\n\r\n", 0},
      {"extension past the bound", "1;e=" + std::string(line - 3, 'x') + "\r\na\r\n1\r\nb\r\n0\r\n\r\n", 400},
      {"second line past the bound", "1\r\na\r\n1;e=" + std::string(line, 'x') + "\r\nb\r\n0\r\n\r\n", 400},
      {"zeros at the bound", std::string(line - 1, '0') + "1\r\na\r\n1\r\nb\r\n0\r\n\r\n", 0},
      {"zeros past the bound", std::string(line, '0') + "1\r\na\r\n1\r\nb\r\n0\r\n\r\n", 400},
      {"last line past the bound", "1\r\na\r\n1\r\nb\r\n" + std::string(line + 1, '0') + "\r\n\r\n", 400},
      {"trailers at the bound",
       "1\r\na\r\n1\r\nb\r\n0\r\nx-t: " + std::string(trailers - 9, 'x') + "\r\n\r\n", 0},
      {"trailers past the bound",
       "1\r\na\r\n1\r\nb\r\n0\r\nx-t: " + std::string(trailers - 8, 'x') + "\r\n\r\n", 431},
      {"bare LF in a chunk line", "1\na\r\n0\r\n\r\n", 400},
      // A quoted extension value holds anything but an unescaped quote; one
      // still open at the line's end is refused there, not looked for past it.
      {"quoted extensions", "2;a=\"x;\\\"y\" ; b\r\nab\r\n0;q=\"\"\r\n\r\n", 0},
      {"unclosed quote", "2;a=\"x\r\nab\r\n0\r\n\r\n", 400},
      {"unclosed quote before much more", "2;a=\"x\r\nab\r\n0\r\n\r\n" + std::string(40000, 'a'), 400},
      {"quote left open by an escape", "2;a=\"x\\\r\nab\r\n0\r\n\r\n", 400},
      {"unclosed quote in the last chunk", "1\r\na\r\n1\r\nb\r\n0;a=\"x\r\n\r\n", 400},
      {"unclosed quote in a later line", "1\r\na\r\n1;z;a=\"\r\nb\r\n0\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
      const ReadBody r = read_chunked(c.bytes, piece);
      EXPECT_EQ(r.refusal, c.refusal) << c.name << " in pieces of " << piece;
      if (c.refusal == 0) {
        EXPECT_TRUE(r.done) << c.name << " in pieces of " << piece;
        EXPECT_EQ(r.body, "ab") << c.name;
      }
      EXPECT_LE(r.most_held, 2 + line + 2 + trailers) << c.name;
    }
  }
}

// Chunks whose sizes take the body past its limit are over it once the line
// that says so is whole, none of their data needed; sizes within it are read.
TEST(BodyReader, AChunkPastTheLimitIsOverItAtItsLine) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::uint64_t> limit;
    bool over;  // else read whole as "abcd"
  };
  const Case cases[] = {
      {"at the limit", "4\r\nabcd\r\n0\r\n\r\n", 4, false},
      {"in chunks at the limit", "2\r\nab\r\n2;e=1\r\ncd\r\n0\r\n\r\n", 4, false},
      {"one past", "5\r\n", 4, true},
      {"one past in a second chunk", "2\r\nab\r\n3;e=1\r\n", 4, true},
      {"the largest size", "ffffffffffffffff\r\n", std::uint64_t{64} << 20, true},
      {"the largest size, zeros first", "000ffffffffffffffff\r\n", std::uint64_t{64} << 20, true},
      {"no limit", "4\r\nabcd\r\n0\r\n\r\n", std::nullopt, false},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
      const ReadBody r = read_chunked(c.bytes, piece, c.limit);
      EXPECT_EQ(r.over_limit, c.over) << c.name << " in pieces of " << piece;
      EXPECT_EQ(r.refusal, 0u) << c.name << " in pieces of " << piece;
      if (!c.over) {
        EXPECT_EQ(r.body, "abcd") << c.name;
      }
    }
  }
  // Without a limit the largest size is waited for.
  const ReadBody waits = read_chunked("ffffffffffffffff\r\n", 0);
  EXPECT_FALSE(waits.over_limit || waits.done || waits.refusal != 0);
}

TEST(BodyReader, FramingThatNeverEndsIsRefusedOnceItPassesItsBound) {
  const std::size_t line = server::http::kChunkLineLimit;
  struct Case {
    const char* name;
    std::string start;
    char fill;
    unsigned refusal;
  };
  const Case cases[] = {
      {"chunk extension", "1;e=", 'a', 400},
      {"leading zeros", "", '0', 400},
      {"trailers", "1\r\n{\r\n0\r\nx-t: ", 'a', 431},
  };
  for (const Case& c : cases) {
    const std::string bytes = c.start + std::string(4 * server::http::kTrailerLimit, c.fill);
    for (std::size_t piece : {std::size_t{0}, std::size_t{100}, std::size_t{4096}}) {
      const ReadBody r = read_chunked(bytes, piece);
      EXPECT_EQ(r.refusal, c.refusal) << c.name << " in pieces of " << piece;
      EXPECT_LE(r.most_held, 2 + line + 2 + server::http::kTrailerLimit) << c.name;
    }
  }
}

// Puts a whole head to a parser set up as the server sets it up; whether
// the parser took it.
bool put_head(server::http::H1Parser& parser, const std::string& head) {
  server::http::configure_parser(parser);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  return parser.is_header_done();
}

std::optional<unsigned> refusal(const std::string& head) {
  server::http::H1Parser parser;
  if (!put_head(parser, head)) return 0;  // the parser's own refusal
  return server::http::head_refusal(parser.get());
}

TEST(HeadRefusal, FramingThatCannotBeTrustedAndAMissingHost) {
  struct Case {
    std::string fields;
    std::optional<unsigned> status;
    const char* version = "1.1";
  };
  const Case cases[] = {
      {"Host: t\r\n", std::nullopt},
      {"Host: t\r\nTransfer-Encoding: chunked\r\n", std::nullopt},
      {"Host: t\r\nTransfer-Encoding: ChUnKeD\r\n", std::nullopt},
      {"Host: t\r\nTransfer-Encoding: , chunked ,\r\n", std::nullopt},
      {"Host: t\r\nTransfer-Encoding: identity\r\n", 400},
      {"Host: t\r\nTransfer-Encoding: chunked;x=1\r\n", 400},
      {"Host: t\r\nTransfer-Encoding: chunked, identity\r\n", 400},
      {"Host: t\r\nTransfer-Encoding: chunked, chunked\r\n", 400},
      {"Host: t\r\nTransfer-Encoding:\r\n", 400},
      {"Host: t\r\nTransfer-Encoding: gzip, chunked\r\n", 501},
      {"Host: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
      {"Host: t\r\nTransfer-Encoding: chunked\r\n", 400, "1.0"},
      {"", 400},
      {"Host: t\r\nHost: t\r\n", 400},
      {"", std::nullopt, "1.0"},
      {"Host: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: , ,\r\n", 400},
      {"Host: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 0},
  };
  for (const Case& c : cases) {
    const std::string head = std::string("POST / HTTP/") + c.version + "\r\n" + c.fields + "\r\n";
    EXPECT_EQ(refusal(head), c.status) << head;
  }
}

// The request a route sees of a head's target: an absolute-form one is its
// path and query, the authority it names standing for the Host field.
TEST(RequestHead, AnAbsoluteFormTargetIsItsPathAndItsAuthorityTheHost) {
  struct Case {
    std::string target;
    std::optional<unsigned> status;
    std::string path, query, host;
  };
  const Case cases[] = {
      {"/health/live?a=1&b", std::nullopt, "/health/live", "a=1&b", "t"},
      {"/p??q", std::nullopt, "/p", "?q", "t"},
      {"http://x/health/live", std::nullopt, "/health/live", "", "x"},
      {"HtTp://X:80/v1/models/a%2Fb?limit=2#", 400, "", "", ""},
      {"HtTp://X:80/v1/models/a%2Fb?limit=2", std::nullopt, "/v1/models/a%2Fb", "limit=2", "X:80"},
      {"https://[::1]:8443/a?", std::nullopt, "/a", "", "[::1]:8443"},
      {"http://x", std::nullopt, "/", "", "x"},
      {"http://x?q", std::nullopt, "/", "q", "x"},
      {"http:///a", 400, "", "", ""},
      {"http:/a", 400, "", "", ""},
      {"http://x:port/a", 400, "", "", ""},
      {"http://u@x/a", 400, "", "", ""},
      {"https://u:p@x/a", 400, "", "", ""},
      // Not an origin this server could be: read as a path, no route's.
      {"ftp://x/a", std::nullopt, "ftp://x/a", "", "t"},
      {"*", std::nullopt, "*", "", "t"},
  };
  for (const Case& c : cases) {
    const std::string head = "GET " + c.target + " HTTP/1.1\r\nHost: t\r\nX-A: 1\r\n\r\n";
    server::http::H1Parser parser;
    ASSERT_TRUE(put_head(parser, head)) << c.target;
    EXPECT_EQ(server::http::head_refusal(parser.get()), c.status) << c.target;
    if (c.status) continue;
    server::http::Request request;
    server::http::fill_request_head(parser.get(), request);
    EXPECT_EQ(request.path, c.path) << c.target;
    EXPECT_EQ(request.query, c.query) << c.target;
    EXPECT_EQ(request.headers.all("host"), std::vector<std::string_view>{c.host}) << c.target;
    EXPECT_EQ(request.headers.all("x-a"), std::vector<std::string_view>{"1"}) << c.target;
  }
}

// A field's lines are one comma-joined list wherever a token is looked for.
TEST(RequestHead, AListIsReadOverEveryLine) {
  struct Case {
    std::string fields;
    bool upgrade;
  };
  const Case cases[] = {
      {"Connection: Upgrade\r\nUpgrade: websocket\r\n", true},
      {"Connection: keep-alive, UPGRADE\r\nUpgrade: WebSocket\r\n", true},
      {"Connection: keep-alive\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n", true},
      {"Connection: keep-alive\r\nUpgrade: h2c\r\nConnection: ,upgrade,\r\nUpgrade: websocket\r\n", true},
      {"Connection: keep-alive\r\nUpgrade: websocket\r\n", false},
      {"Connection: upgraded\r\nUpgrade: websocket\r\n", false},
      {"Connection: Upgrade\r\nUpgrade: websocket/13\r\n", false},
  };
  for (const Case& c : cases) {
    const std::string head = "GET /v1/responses HTTP/1.1\r\nHost: t\r\n" + c.fields + "\r\n";
    server::http::H1Parser parser;
    ASSERT_TRUE(put_head(parser, head)) << c.fields;
    server::http::Request request;
    server::http::fill_request_head(parser.get(), request);
    EXPECT_EQ(server::http::asks_upgrade(parser.get(), request), c.upgrade) << c.fields;
    // Beast's handshake, which reads a field's first line, sees the list whole.
    server::http::join_field_lines(parser.get(), boost::beast::http::field::connection);
    const auto connection = parser.get()[boost::beast::http::field::connection];
    EXPECT_EQ(parser.get().count(boost::beast::http::field::connection), 1u);
    EXPECT_EQ(server::http::list_elements({std::string_view(connection)}),
              server::http::list_elements(request.headers.all("connection")))
        << c.fields;
  }
}

}  // namespace

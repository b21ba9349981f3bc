// Reading an HTTP/1.1 head: where it ends and which line ends it refuses,
// however its bytes arrive, and the framing a parsed head is refused for.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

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
  };
  for (const Case& c : cases) {
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      EXPECT_EQ(scan_cut(c.bytes, cut), c.state) << c.bytes << " cut at " << cut;
    }
  }
}

std::optional<unsigned> refusal(const std::string& head) {
  server::http::H1Parser parser;
  server::http::configure_parser(parser);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  if (!parser.is_header_done()) return 0;  // the parser's own refusal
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
  };
  for (const Case& c : cases) {
    const std::string head = std::string("POST / HTTP/") + c.version + "\r\n" + c.fields + "\r\n";
    EXPECT_EQ(refusal(head), c.status) << head;
  }
}

}  // namespace

// A field value judged alike over both transports: every byte, at the start,
// inside and at the end of a value, as HTTP/1.1's head reader takes it, as
// nghttp2 judges it, and as the server's own rule for HTTP/2 does.

#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/h1_request.h"
#include "server/http/h2_session.h"

namespace {

// The value HTTP/1.1 reads for `value` sent in a head whole, or null when
// the head is refused.
std::optional<std::string> read_over_http1(const std::string& value) {
  const std::string head = "GET / HTTP/1.1\r\nHost: t\r\nX-A: " + value + "\r\n\r\n";
  server::http::H1Parser parser;
  server::http::configure_parser(parser);
  server::http::HeadReader reader;
  if (reader.put(head, parser).kind != server::http::HeadStep::Kind::whole) return std::nullopt;
  if (server::http::head_refusal(parser.get())) return std::nullopt;
  server::http::Request request;
  server::http::fill_request_head(parser.get(), request);
  const std::vector<std::string_view> values = request.headers.all("x-a");
  if (values.size() != 1) return std::nullopt;
  return std::string(values.front());
}

TEST(FieldValue, EveryByteIsJudgedAlikeOnBothTransports) {
  for (int c = 0; c < 256; ++c) {
    const std::string byte(1, static_cast<char>(c));
    for (const std::string& value : {"a" + byte + "b", byte + "ab", "ab" + byte, byte}) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
      const bool allowed = server::http::field_allowed("x-a", value);
      EXPECT_EQ(allowed, nghttp2_check_header_value_rfc9113(bytes, value.size()) == 1) << c;
      const std::optional<std::string> h1 = read_over_http1(value);
      if (allowed) {
        // Served over HTTP/2 as it is over HTTP/1.1: whole.
        EXPECT_EQ(h1, value) << c;
      } else if (h1) {
        // Served over HTTP/1.1 only without blanks around it, which HTTP/2
        // has no way to strip.
        EXPECT_NE(*h1, value) << c;
        EXPECT_TRUE(c == ' ' || c == '\t') << c;
      }
    }
  }
  EXPECT_TRUE(server::http::field_allowed("x-a", ""));
  // Pseudo-header fields are nghttp2's to judge.
  EXPECT_TRUE(server::http::field_allowed(":path", "/a b"));
}

}  // namespace

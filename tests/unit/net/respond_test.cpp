// The response helpers: identity readers and response builders.

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "jsonio/compact_json.h"
#include "replay/store/store.h"
#include "respond/cached.h"
#include "respond/respond.h"
#include "respond/header_text.h"
#include "respond/served.h"
#include "route_road/road.h"
#include "support/diag_capture.h"

namespace {

using server::http::Headers;
using server::http::Request;

// Requests go in with hand-built headers and the values read from them are checked, then answers
// are built and their status, ordered headers and body compared. Tables of cases drive most of the
// readers. For the builders, one list of labelled functions sends the same text down each response
// path, and the labels tell the tests which header to look for. Where a dropped header or a
// stream's end should be logged, a capture is opened before the call and its lines are compared
// whole.
Headers headers(std::initializer_list<std::pair<const char*, std::string>> pairs) {
  Headers h;
  for (const auto& [n, v] : pairs) h.add(n, v);
  return h;
}

TEST(BearerKey, TakesTheTrimmedKeyOfTheExactScheme) {
  // An absent value means the header is not sent at all, and an absent key means the 401 is
  // expected. "Bearer" must be followed by a space, so a tab there fails, though further blanks
  // around the key are trimmed. "a b" keeps its inner space. The last row passes its length, 10,
  // because a plain literal would end at the NUL and leave the valid key "a".
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> key;
  } cases[] = {
      {"Bearer  abc  ", "abc"},
      {"Bearer \tabc\t", "abc"},
      {"Bearer a b", "a b"},
      {std::nullopt, std::nullopt},
      {"bearer abc", std::nullopt},
      {"Bearer\tabc", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer    ", std::nullopt},
      {"Bearer abc\x80", std::nullopt},
      {std::string("Bearer a\0c", 10), std::nullopt},
  };
  for (const Case& c : cases) {
    Headers h;
    if (c.value) h.add("authorization", *c.value);
    auto key = respond::bearer_key(h);
    if (c.key) {
      ASSERT_TRUE(key) << *c.value;
      EXPECT_EQ(*key, *c.key);
    } else {
      // The value is not printed here, because the row without a header has none to dereference.
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().status_code, 401);
      EXPECT_EQ(key.error().code, "invalid_key");
      EXPECT_EQ(key.error().error_type, "authentication_error");
    }
  }
}

TEST(Latin1, DecodesEveryByteAndEncodesBack) {
  auto h = headers({{"x-a", "caf\xe9"}, {"x-b", "a"}, {"x-b", "b\x01"}});
  // The single byte 0xE9 is read as U+00E9 and comes back as its two UTF-8 bytes.
  EXPECT_EQ(respond::latin1_header(h, "x-a"), std::optional<std::string>("caf\xc3\xa9"));
  // Repeated headers are joined by a bare comma, in order, and the control byte is kept.
  EXPECT_EQ(respond::latin1_header_list(h, "x-b"), std::optional<std::string>("a,b\x01"));
  EXPECT_EQ(respond::latin1_header(h, "x-c"), std::nullopt);
  // The way back has one byte for each character up to U+00FF. The euro sign lies above that, so
  // its three bytes become a single question mark.
  EXPECT_EQ(respond::latin1_bytes("caf\xc3\xa9 \xe2\x82\xac"), "caf\xe9 ?");
  EXPECT_EQ(respond::latin1_bytes(""), "");
}

TEST(ClientIp, BelievesForwardingHeadersOnlyFromLocalPeers) {
  struct Case {
    std::vector<std::pair<const char*, std::string>> headers;
    bool local;
    std::optional<std::string> ip;
  } cases[] = {
      {{{"x-forwarded-for", "1.1.1.1, 2.2.2.2, "}}, true, "2.2.2.2"},
      {{{"x-forwarded-for", "a"}, {"x-forwarded-for", "b"}}, true, "b"},
      {{{"x-real-ip", "  "}, {"x-forwarded-for", "c"}}, true, "c"},
      {{{"x-real-ip", "\xa0 9.9.9.9\t"}, {"x-forwarded-for", "c"}}, true, "9.9.9.9"},
      {{{"x-forwarded-for", " , "}}, true, "203.0.113.7"},
      // A client on the open network cannot choose the address it is known by.
      {{{"x-real-ip", "9.9.9.9"}, {"x-forwarded-for", "c"}}, false, "203.0.113.7"},
  };
  for (const Case& c : cases) {
    Request r;
    for (const auto& [n, v] : c.headers) r.headers.add(n, v);
    r.peer_address = "203.0.113.7";
    r.peer_is_local = c.local;
    EXPECT_EQ(respond::client_ip(r), c.ip);
  }
  // With neither headers nor a peer address there is no answer at all, not an empty string.
  Request none;
  EXPECT_EQ(respond::client_ip(none), std::nullopt);
}

TEST(AppIdentity, SetsFourKeysOnObjectsOnly) {
  // The body already has a user_agent, which the header value replaces in place. Identity keys
  // whose header is absent are still written, as null.
  boost::json::value v = boost::json::object{{"user_agent", 1}, {"model", "m"}};
  respond::with_app_identity(v, headers({{"x-title", "T\xe9"}, {"user-agent", "ua"}}));
  EXPECT_EQ(jsonio::compact_json(v),
            "{\"user_agent\":\"ua\",\"model\":\"m\",\"app_referer\":null,"
            "\"app_title\":\"T\xc3\xa9\",\"originator\":null}");
  // A value that is not an object has nowhere to put the keys and is left as it was.
  boost::json::value arr = boost::json::array{1};
  respond::with_app_identity(arr, {});
  EXPECT_EQ(jsonio::compact_json(arr), "[1]");
}

// Keeps order and duplicates, so a comparison also fails on a misplaced or repeated header.
std::vector<std::pair<std::string, std::string>> header_list(const server::http::Response& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : r.headers) out.emplace_back(h.name, h.value);
  return out;
}

TEST(ErrorResponse, ClampsTheStatusAndAddsRetryAndAdmissionHeaders) {
  using P = std::vector<std::pair<std::string, std::string>>;
  auto e = errors::PublicError::make(429, "c", "m", "t");
  e.known_unbilled = true;
  // Zero is a set value and must still be sent; only an empty optional leaves retry-after out.
  e.retry_after_seconds = 0;
  auto r = respond::error_response(e);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(header_list(r), (P{{"content-type", "application/json"},
                               {"retry-after", "0"},
                               {"x-gateway-admission-refused", "true"}}));
  EXPECT_EQ(r.body, R"({"error":{"message":"m","type":"t","param":null,"code":"c"}})");
  // The admission header needs status 429 as well as the flag, so 503 leaves just the content type
  // and retry-after.
  e.status_code = 503;
  EXPECT_EQ(header_list(respond::error_response(e)).size(), 2u);
  e.status_code = 429;
  // Back at 429 but without the flag or a retry time, only the content type remains.
  e.known_unbilled = false;
  e.retry_after_seconds.reset();
  EXPECT_EQ(header_list(respond::error_response(e)).size(), 1u);
  // These lie on both sides of the three-digit range: 42 and 99 below it, 1000 above.
  for (std::uint16_t s : {42, 1000, 99}) {
    e.status_code = s;
    EXPECT_EQ(respond::error_response(e).status, 500);
  }
}

TEST(Responses, JsonAndSseDropOnlyAnInvalidHeaderPair) {
  // Both x-a pairs are kept, so the content type and three pairs make four headers, with the
  // second x-a at index 3.
  auto ok = respond::json_response(201, boost::json::object{{"a", 1}}, {{"x-request-id", "r1"}, {"x-a", "1"}, {"x-a", "2"}});
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(ok.headers.size(), 4u);
  EXPECT_EQ(ok.headers[0].name, "content-type");
  EXPECT_EQ(ok.headers[3].value, "2");
  EXPECT_EQ(ok.body, R"({"a":1})");
  testing_support::DiagCapture capture;
  // A bad value is logged under its header's name, but a bad name is logged as null and its text
  // is not repeated. The pair between the two still goes out.
  auto bad = respond::json_response(201, boost::json::object{{"a", 1}},
                                    {{"x-a", "line\nfeed"}, {"x-b", "kept"}, {"bad name", "v"}});
  EXPECT_EQ(bad.status, 201);
  ASSERT_EQ(bad.headers.size(), 2u);
  EXPECT_EQ(bad.headers[1].name, "x-b");
  EXPECT_EQ(bad.body, R"({"a":1})");
  EXPECT_EQ(capture.taken(),
            (std::vector<std::string>{
                "tes-gateway-native: {\"event\":\"response_header_dropped\",\"request_id\":null,\"header\":\"x-a\"}\n",
                "tes-gateway-native: {\"event\":\"response_header_dropped\",\"request_id\":null,\"header\":null}\n"}));
  // A tab and UTF-8 bytes are allowed in a value, while the control byte 0x7F costs x-del its
  // place.
  auto sse = respond::sse_body_response({{"bad name", "v"}, {"x-ok", "caf\xc3\xa9\t"}, {"x-del", "a\x7f"}}, "data: x\n\n");
  ASSERT_EQ(sse.headers.size(), 2u);
  EXPECT_EQ(sse.headers[0].value, "text/event-stream; charset=utf-8");
  EXPECT_EQ(sse.headers[1].name, "x-ok");
  EXPECT_EQ(sse.body, "data: x\n\n");
}

// Every way an answer gets its headers, each given one text: a plain
// answer, a whole event stream, a live stream's head, a one-body route's
// served answers (the text is the client request id, last) and a replayed
// answer.
using Build = std::function<server::http::Response(const std::string&)>;
// The tests below pick the header to inspect by label: labels beginning with "served" are checked
// under x-client-request-id, the others under x-v. A new builder needs a label that fits this.
std::vector<std::pair<const char*, Build>> header_builders() {
  // Supplies the fields for served_identity. Its request_id is the one expected in the log line
  // when a served answer drops a header.
  struct Identity {
    std::string request_id = "req_1";
    std::string alias = "a";
    std::string alias_revision_id = "r";
    std::string exact_model_id = "m";
    std::string route_reason = "primary";
    // Parentheses matter here: they ask for one default-built element.
    std::vector<deployment_wire::DeploymentWire> route = std::vector<deployment_wire::DeploymentWire>(1);
  };
  return {
      {"json", [](const std::string& v) { return respond::json_response(200, nullptr, {{"x-v", v}}); }},
      {"sse", [](const std::string& v) { return respond::sse_body_response({{"x-v", v}}, "data: x\n\n"); }},
      {"stream head", [](const std::string& v) { return route_road::stream_head({{"x-v", v}}, nullptr); }},
      {"served json",
       [](const std::string& v) {
         Identity d;
         return *respond::served_json_response(respond::served_identity(d), 0, v, "null");
       }},
      {"served body",
       [](const std::string& v) {
         Identity d;
         return *respond::served_body_response(respond::served_identity(d), 0, v, "audio/wav", "x");
       }},
      {"cached",
       [](const std::string& v) {
         replay::CachedResponse c;
         c.status = 200;
         c.content_type = "application/json";
         c.headers = {{"x-v", v}};
         return respond::cached_response(std::make_shared<const replay::CachedResponse>(std::move(c)));
       }},
  };
}

// Every way an answer gets its headers sends the host's and the gateway's
// texts as their UTF-8 bytes: a plain answer, a whole event stream, a live
// stream's head and a replayed answer alike. A client's request id, read
// from its bytes as Latin-1, is echoed as those very bytes: the text "cé"
// read from the bytes 0x63 0xE9 comes back as those two bytes.
TEST(Responses, EveryBuilderSendsHostTextsAsUtf8AndEchoesTheClientsIdByteForByte) {
  const auto builders = header_builders();
  // Each row holds the text given to the builder and the bytes a served answer must echo.
  // Characters above U+00FF become one question mark each, not one per byte: the four-byte emoji
  // followed by "!" gives "?!".
  const std::pair<std::string, std::string> values[] = {
      {"c\xc3\xa9", "c\xe9"},
      {"\xc2\xa0\xc3\xbf", "\xa0\xff"},
      {"\xe2\x82\xac", "?"},
      {"\xf0\x9f\x98\x80!", "?!"},
      {"plain\tascii", "plain\tascii"},
  };
  for (const auto& [label, build] : builders) {
    for (const auto& [text, bytes] : values) {
      const server::http::Response r = build(text);
      // Only the served answers turn the text back into Latin-1; for the others the expected value
      // is the text itself.
      const bool served = std::string(label) == "served json" || std::string(label) == "served body";
      const std::string name = served ? "x-client-request-id" : "x-v";
      auto it = std::find_if(r.headers.begin(), r.headers.end(), [&](const auto& h) { return h.name == name; });
      // Stops before the iterator is dereferenced if the builder left the header out.
      ASSERT_NE(it, r.headers.end()) << label;
      EXPECT_EQ(it->value, served ? bytes : text) << label << " " << text;
    }
  }
}

// A text past what a response head carries (the HTTP/1.1 library refuses a
// value of 65,534 bytes, HTTP/2 a block past 64 KiB) is left out alone, with
// its line naming the request, by every builder: the answer still goes out.
TEST(Responses, EveryBuilderLeavesOutATextTheHeadCannotCarry) {
  for (const auto& [label, build] : header_builders()) {
    // Both limits are tried: the longest single value is refused at the first size, and at the
    // second the value alone fills the whole head budget.
    for (const std::size_t size : {std::size_t{65534}, text::kResponseHeadBytes}) {
      // Opened anew for each build, so the comparison below sees one answer's lines and proves
      // there is exactly one.
      testing_support::DiagCapture capture;
      const server::http::Response r = build(std::string(size, 'a'));
      const std::string name =
          std::string(label).starts_with("served") ? "x-client-request-id" : "x-v";
      EXPECT_FALSE(server::http::response_header(r, name)) << label;
      EXPECT_TRUE(server::http::response_header(r, "content-type")) << label;
      EXPECT_LE(respond::head_bytes(r), text::kResponseHeadBytes) << label;
      // Only the served answers are given an identity, so only their line can name a request.
      const std::string request_id = std::string(label).starts_with("served") ? "\"req_1\"" : "null";
      EXPECT_EQ(capture.taken(), std::vector<std::string>{"tes-gateway-native: {\"event\":\"response_header_dropped\","
                                                          "\"request_id\":" + request_id + ",\"header\":\"" + name +
                                                          "\"}\n"})
          << label;
    }
  }
  // What fits is carried: the pairs before and after the long one stay.
  auto r = respond::json_response(200, nullptr, {{"x-request-id", "r1"}, {"x-long", std::string(70000, 'a')}, {"x-b", "1"}});
  using P = std::vector<std::pair<std::string, std::string>>;
  // The 70,000-byte value takes up no room once dropped, so x-b behind it still fits.
  EXPECT_EQ(header_list(r), (P{{"content-type", "application/json"}, {"x-request-id", "r1"}, {"x-b", "1"}}));
  // Leaves 200 bytes of the budget for the content type and the header names, and shows that a
  // value just under the limit is carried whole, not cut.
  const std::string most(text::kResponseHeadBytes - 200, 'a');
  EXPECT_EQ(server::http::response_header(respond::json_response(200, nullptr, {{"x-v", most}}), "x-v"), most);
}

TEST(StreamExit, WritesOneDiagnosticLine) {
  testing_support::DiagCapture capture;
  // The request id and the reason are passed through unchanged as JSON strings, on a single line
  // that ends in a line feed.
  respond::log_stream_exit("req_1", "subscriber_closed");
  EXPECT_EQ(capture.taken(),
            (std::vector<std::string>{"tes-gateway-native: {\"event\":\"stream_delivery_end\","
                                      "\"request_id\":\"req_1\",\"reason\":\"subscriber_closed\"}\n"}));
}

}  // namespace

// The served answer of the one-body routes: its headers, their order, and
// the answer that cannot be built.

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "jsonio/compact_json.h"
#include "respond/served.h"

namespace {

using respond::ServedIdentity;

// These tests check which headers a served answer carries, in what order, and when no answer comes
// back. Each test fills a `Document`, turns it into an identity with `served_identity`, and passes
// that with a route depth and an optional client request id to the header, body or JSON builder.
// The builders' results are tested for success before their headers are read, since a refused
// value yields no answer.
struct Document {
  std::string request_id = "req_1";
  std::string alias = "voice";
  std::string alias_revision_id = "rev_2";
  std::string exact_model_id = "m-3";
  std::string route_reason = "primary";
  std::vector<deployment_wire::DeploymentWire> route;
};

// The route gets a single rung, so depth 0 is the one depth that finds a provider and deployment.
Document document() {
  Document d;
  deployment_wire::DeploymentWire rung;
  rung.provider = "prov";
  rung.deployment_id = "dep_0";
  d.route.push_back(rung);
  return d;
}

// Keeps order and duplicates, so comparing the result also catches a header that moved or was
// written twice.
std::vector<std::string> names(const server::http::Response& r) {
  std::vector<std::string> out;
  for (const auto& h : r.headers) out.push_back(h.name);
  return out;
}

TEST(ServedResponse, BodyRouteWritesTheServedHeadersThenItsContentType) {
  Document d = document();
  auto r = respond::served_body_response(respond::served_identity(d), 0, std::string("cid"), "audio/mpeg", "ID3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(names(*r), (std::vector<std::string>{"x-request-id", "x-gateway-alias", "x-gateway-alias-revision",
                                                 "x-gateway-canonical-model", "x-gateway-provider",
                                                 "x-gateway-deployment", "x-gateway-route-depth",
                                                 "x-gateway-route-reason", "x-client-request-id", "content-type"}));
  EXPECT_EQ(r->headers[0].value, "req_1");
  EXPECT_EQ(r->headers[3].value, "m-3");
  EXPECT_EQ(r->headers[4].value, "prov");
  EXPECT_EQ(r->headers[5].value, "dep_0");
  EXPECT_EQ(r->headers[6].value, "0");
  EXPECT_EQ(r->headers[8].value, "cid");
  EXPECT_EQ(r->headers[9].value, "audio/mpeg");
  EXPECT_EQ(r->body, "ID3");
}

// Here the content type leads, so each served header sits one place later than in the body route:
// the request id is at 1, not 0.
TEST(ServedResponse, JsonRouteWritesItsContentTypeFirst) {
  Document d = document();
  boost::json::object body{{"a", 1}};
  auto r = respond::served_json_response(respond::served_identity(d), 0, std::nullopt, jsonio::compact_json(body));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->headers.size(), 9u);  // no client request id: eight served headers
  EXPECT_EQ(r->headers[0].name, "content-type");
  EXPECT_EQ(r->headers[0].value, "application/json");
  EXPECT_EQ(r->headers[1].name, "x-request-id");
  EXPECT_EQ(r->headers.back().name, "x-gateway-route-reason");
  EXPECT_EQ(r->body, "{\"a\":1}");
}

// Depth 7 against a one-rung route: both headers keep their places with empty values, and the
// depth is still written as given.
TEST(ServedResponse, DepthPastTheRouteLeavesProviderAndDeploymentEmpty) {
  Document d = document();
  auto h = respond::served_headers(respond::served_identity(d), 7, std::nullopt);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)[4], (std::pair<std::string, std::string>{"x-gateway-provider", ""}));
  EXPECT_EQ((*h)[5], (std::pair<std::string, std::string>{"x-gateway-deployment", ""}));
  EXPECT_EQ((*h)[6].second, "7");
}

TEST(ServedResponse, ClientRequestIdIsEchoedAsUtf8OfItsLatin1Reading) {
  server::http::Headers headers;
  // Byte E9 is é in Latin-1; as UTF-8 it takes two bytes, C3 A9, which is what the echoed header
  // must hold.
  headers.add("x-client-request-id", "caf\xe9");
  auto id = respond::client_request_id(headers);
  ASSERT_TRUE(id);
  Document d = document();
  auto h = respond::served_headers(respond::served_identity(d), 0, id);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->back().second, "caf\xc3\xa9");
  // A header sent empty is still echoed, at index 8, unlike an absent id, which adds no header at
  // all.
  headers = {};
  headers.add("x-client-request-id", "");
  auto r = respond::served_body_response(respond::served_identity(d), 0, respond::client_request_id(headers),
                                         "audio/wav", "x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers[8].value, "");
}

TEST(ServedResponse, ForbiddenByteInAnyValueMakesTheAnswerUnbuildable) {
  for (auto bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\x7f"), std::string("\x01")}) {
    Document d = document();
    d.route_reason = bad;
    EXPECT_FALSE(respond::served_headers(respond::served_identity(d), 0, std::nullopt));
    EXPECT_FALSE(respond::served_json_response(respond::served_identity(d), 0, std::nullopt, "null"));
    // Starting afresh leaves one bad value at a time, so each refusal can be pinned to that value.
    // The deployment id counts because depth 0 selects its rung.
    d = document();
    d.route[0].deployment_id = bad;
    EXPECT_FALSE(respond::served_body_response(respond::served_identity(d), 0, std::nullopt, "audio/wav", "x"));
    d = document();
    EXPECT_FALSE(respond::served_body_response(respond::served_identity(d), 0, bad, "audio/wav", "x"));
    EXPECT_FALSE(respond::served_body_response(respond::served_identity(d), 0, std::nullopt, bad, "x"));
  }
  // Tab is a control byte too, yet it is allowed, so a check refusing everything below 0x20 would
  // fail here.
  Document d = document();
  d.route_reason = "tab\tok";
  EXPECT_TRUE(respond::served_headers(respond::served_identity(d), 0, std::nullopt));
}

}  // namespace

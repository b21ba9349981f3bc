// Where a credential's value stands decides nothing about a placeholder: a
// template's or a document's field is stored as sent wherever a literal
// key in the same place goes. A URL in a row ends at its port, whatever
// its host is named; a relayed wire request's query is read as one under
// every name a host gives it.
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "capture/relay/relay.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"

namespace {

using capture::relay::redact_body;

std::string redacted(std::string body) {
  redact_body(body);
  return body;
}

// `text` with "VALUE" replaced by `with`.
std::string filled(std::string text, std::string_view with) {
  const std::size_t at = text.find("VALUE");
  if (at != std::string::npos) text.replace(at, 5, with);
  return text;
}

// Each place a credential's value is removed from, and what a literal key
// there ("S1Z") leaves.
struct Place {
  const char* text;
  const char* literal;
};
const Place kPlaces[] = {
    // A URL's password, in a user's prose and in a value of the exchange.
    {R"({"messages":[{"role":"user","content":"psql \"postgresql://postgres:VALUE@localhost:5432/postgres\""}]})",
     R"({"messages":[{"role":"user","content":"psql \"postgresql://[redacted]@localhost:5432/postgres\""}]})"},
    {R"({"dsn":"postgres://app:VALUE@db:5432/app"})", R"({"dsn":"postgres://[redacted]@db:5432/app"})"},
    // A credential parameter of a URL's query, path and fragment, in code.
    {R"({"messages":[{"role":"user","content":"curl \"https://g.example/v1beta/models?key=VALUE\" -d x"}]})",
     R"({"messages":[{"role":"user","content":"curl \"https://g.example/v1beta/models?key=[redacted]\" -d x"}]})"},
    {R"({"messages":[{"role":"user","content":"url = f\"https://api.example.com/v1/items?api_key=VALUE&page={page}\""}]})",
     R"({"messages":[{"role":"user","content":"url = f\"https://api.example.com/v1/items?api_key=[redacted]&page={page}\""}]})"},
    {R"({"messages":[{"role":"user","content":"jdbc:postgresql://db:5432/app?user=app&password=VALUE"}]})",
     R"({"messages":[{"role":"user","content":"jdbc:postgresql://db:5432/app?user=app&password=[redacted]"}]})"},
    {R"({"callback":"https://h.example/cart;jsessionid=VALUE?x=1"})",
     R"({"callback":"https://h.example/cart;jsessionid=[redacted]?x=1"})"},
    {R"({"callback":"https://h.example/cb#access_token=VALUE&state=s"})",
     R"({"callback":"https://h.example/cb#access_token=[redacted]&state=s"})"},
    // A field of a form, a query member's text and a query object's member.
    {"api_key=VALUE&page=2", "api_key=[redacted]&page=2"},
    {R"({"query":"alt=sse&key=VALUE"})", R"({"query":"alt=sse&key=[redacted]"})"},
    {R"({"url":"https://h.example/v1","params":{"key":"VALUE","alt":"sse"}})",
     R"({"url":"https://h.example/v1","params":{"key":"[redacted]","alt":"sse"}})"},
    // A credential member, a name/value element and an MCP tool's headers.
    {R"({"metadata":{"api_key":"VALUE","user_id":"u-1"}})", R"({"metadata":{"api_key":"[redacted]","user_id":"u-1"}})"},
    {R"({"h":[{"name":"X-Api-Key","value":"VALUE"}]})", R"({"h":[{"name":"X-Api-Key","value":"[redacted]"}]})"},
    {R"({"tools":[{"type":"mcp","server_label":"w","headers":{"X-Tenant-Key":"VALUE"}}]})",
     R"({"tools":[{"type":"mcp","server_label":"w","headers":{"X-Tenant-Key":"[redacted]"}}]})"},
};

// The forms a template or a document writes where a credential goes.
const char* const kPlaceholders[] = {
    "${DB_PASSWORD}", "$${POSTGRES_PASSWORD}", "$GEMINI_API_KEY", "{API_KEY}", "{}", "{{api_key}}", "%s",
    "%(password)s",   "<YOUR_API_KEY>",        "********",         "xxxx",
};
// ... and with spaces inside, where a value is a whole string (a blank ends
// a URL written in a text, and no form holds one).
const char* const kSpacedPlaceholders[] = {"<your api key>", "{{ api_key }}", "${{ secrets.API_KEY }}"};

TEST(CaptureRedactionPlaces, APlaceholderIsKeptWhereALiteralKeyGoes) {
  for (const Place& place : kPlaces) {
    SCOPED_TRACE(place.text);
    EXPECT_EQ(redacted(filled(place.text, "S1Z")), place.literal);
    for (const char* p : kPlaceholders) {
      const std::string body = filled(place.text, p);
      EXPECT_EQ(redacted(body), body) << p;
    }
    if (std::string_view(place.text).find("\"VALUE\"") == std::string_view::npos) continue;
    for (const char* p : kSpacedPlaceholders) {
      const std::string body = filled(place.text, p);
      EXPECT_EQ(redacted(body), body) << p;
    }
  }
  // As a credential header's whole value and a subprotocol's key, too.
  for (const char* p : kPlaceholders) {
    EXPECT_FALSE(capture::relay::redact_header("x-api-key", p)) << p;
    EXPECT_FALSE(capture::relay::redact_header("Sec-WebSocket-Protocol",
                                               std::string("realtime, openai-insecure-api-key.") + p))
        << p;
  }
  for (const char* p : kSpacedPlaceholders) EXPECT_FALSE(capture::relay::redact_header("x-api-key", p)) << p;
  EXPECT_EQ(capture::relay::redact_header("x-api-key", "S1Z").value_or(""), "[redacted]");
  EXPECT_EQ(capture::relay::redact_header("Sec-WebSocket-Protocol", "realtime, openai-insecure-api-key.S1Z")
                .value_or(""),
            "realtime, openai-insecure-api-key.[redacted]");
}

// A compose file's escaped placeholders are stored as sent; what only looks
// like a placeholder goes: a default written beside a name, a lowercase
// word after "$", a field holding more than a name.
TEST(CaptureRedactionPlaces, WhatIsNoPlaceholderGoes) {
  struct Case {
    std::string body;
    std::string want;  // empty: unchanged
  };
  const Case cases[] = {
      {R"({"role":"user","content":"postgres://$${POSTGRES_USER}:$${POSTGRES_PASSWORD}@db:5432/app"})", ""},
      {R"({"role":"user","content":"https://h.example/p?key=${K:-S1Z}&x=1"})",
       R"({"role":"user","content":"https://h.example/p?key=[redacted]&x=1"})"},
      {R"({"role":"user","content":"https://u:${PW:=S2Z}@h.example/"})",
       R"({"role":"user","content":"https://[redacted]@h.example/"})"},
      {R"({"role":"user","content":"https://u:$ecret9@h.example/"})",
       R"({"role":"user","content":"https://[redacted]@h.example/"})"},
      {R"({"api_key":"{S3Z}x","token":"<S4Z>&","password":"%(pw)sS5Z"})",
       R"({"api_key":"[redacted]","token":"[redacted]","password":"[redacted]"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string once = redacted(c.body);
    EXPECT_EQ(once, c.want.empty() ? c.body : c.want);
    EXPECT_EQ(redacted(once), once);
  }
}

// A URL in a row ends at its host's port followed by the row's separator,
// whether the host is a dotted name or a container's or a service's.
TEST(CaptureRedactionPlaces, ADotlessHostsPortEndsTheUrlInARow) {
  struct Case {
    std::string body;
    std::string want;  // empty: unchanged
  };
  const Case cases[] = {
      {"api,http://api:8000,team-api@acme.io", ""},
      {"name,url,owner\nredis,redis://redis:6379,ops@acme.io\ndb;postgres://db:5432;dba@acme.io", ""},
      {R"({"role":"user","content":"svc|http://svc-1_a:9090|team@acme.io"})", ""},
      {R"({"role":"user","content":"api,http://api:8000,team-api@acme.io\nweb,https://acme.com:8443,web@acme.io"})", ""},
      // User information before the host still goes; after a port that
      // ends nothing (no separator), the URL goes on to its "@".
      {"api,http://u:S1Z@api:8000,team-api@acme.io", "api,http://[redacted]@api:8000,team-api@acme.io"},
      {"see http://admin:S2Z@db:5432/app", "see http://[redacted]@db:5432/app"},
      {"see http://admin:S3Z,x@db/app", "see http://[redacted]@db/app"},
      // A list of hosts is one URL's authority, its query the URL's.
      {"mongodb://m1:27017,m2:27017,m3:27017/app?replicaSet=rs0&tlsCertificateKeyFilePassword=S4Z&w=1",
       "mongodb://m1:27017,m2:27017,m3:27017/app?replicaSet=rs0&tlsCertificateKeyFilePassword=[redacted]&w=1"},
      {"see mongodb://u:S5Z@m1.example:27017,m2.example:27017/app?authSource=admin&key=S6Z now",
       "see mongodb://[redacted]@m1.example:27017,m2.example:27017/app?authSource=admin&key=[redacted] now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string once = redacted(c.body);
    EXPECT_EQ(once, c.want.empty() ? c.body : c.want);
    EXPECT_EQ(redacted(once), once);
  }
}

// The names a host takes from its server or its client for a request's
// query, each given as a string and as an object: the key goes, the other
// parameters stay.
TEST(CaptureRedactionPlaces, EveryQueryMemberOfTheWireRequestIsReadAsTheQuery) {
  for (const char* member : {"query", "query_string", "query_params", "params"}) {
    for (const bool object : {false, true}) {
      const std::string given = object ? R"({"key":"S1Z","alt":"sse"})" : R"("key=S1Z&alt=sse")";
      const std::string kept = object ? R"({"key":"[redacted]","alt":"sse"})" : R"("key=[redacted]&alt=sse")";
      const std::string wire = std::string(R"({"method":"POST",")") + member + "\":";
      auto metadata = capture::relay::read_metadata(
          R"({"wire_request":)" + wire + given +
          R"(},"headers":[],"timing":null,"relay_completed":true,"client_disconnected":false})");
      ASSERT_TRUE(metadata);
      boost::json::value stored = capture::relay::Relay{std::move(metadata).value(), "{}"}.decode();
      auto& request = stored.at("wire_request").as_object();
      request.erase("body_kind");
      request.erase("body");
      EXPECT_EQ(jsonio::compact_json(request), wire + kept + "}") << member << " " << object;
    }
  }
}

}  // namespace

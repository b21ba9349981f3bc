// The reply envelope of the file and batch routes: which status and body
// the control plane's {"status","body"} becomes, and file content bytes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "jsonio/compact_json.h"
#include "route_batches/batches.h"
#include "route_batches/upload.h"
#include "run_time.h"

namespace {

std::string header(const server::http::Response& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (h.name == name) return h.value;
  }
  return "(none)";
}

TEST(ReplyEnvelope, StatusAndBody) {
  struct Case {
    const char* reply;
    std::uint16_t status;
    const char* body;
  };
  const char* internal =
      R"({"error":{"message":"The gateway request failed. Retry the request; if this persists, ask the gateway )"
      R"(operator to inspect the server logs.","type":"api_error","param":null,"code":"internal_error"}})";
  // The host's faults are the gateway's 500, never the host's body under a
  // status it did not mean.
  const std::vector<Case> cases = {
      {R"({"status":200,"body":{"b":1,"a":[true]}})", 200, R"({"b":1,"a":[true]})"},
      {R"({"status":404,"body":{"error":{"message":"gone"}},"extra":1})", 404, R"({"error":{"message":"gone"}})"},
      {R"({"status":201,"body":null})", 201, "null"},
      {R"({"status":201})", 500, internal},
      {R"({"body":"x"})", 500, internal},
      {R"({"status":99,"body":1})", 500, internal},
      {R"({"status":1000,"body":1})", 500, internal},
      {R"({"status":-1,"body":1})", 500, internal},
      {R"({"status":200.0,"body":1})", 500, internal},
      {R"({"status":2e2,"body":1})", 500, internal},
      {R"({"status":"200","body":1})", 500, internal},
      {R"({"status":999,"body":1})", 999, "1"},
      // An informational status cannot end an exchange; 204 and 304 carry no
      // body, so need none.
      {R"({"status":100,"body":1})", 500, internal},
      {R"({"status":199,"body":1})", 500, internal},
      {R"({"status":204,"body":{"a":1}})", 204, ""},
      {R"({"status":304,"body":{"a":1}})", 304, ""},
      {R"({"status":204})", 204, ""},
      {R"([1,2])", 500, internal},
      {"not json", 500, internal},
  };
  for (const Case& c : cases) {
    server::http::Response r = route_batches::envelope_response("batch_retrieve", c.reply);
    EXPECT_EQ(r.status, c.status) << c.reply;
    EXPECT_EQ(r.body, c.body) << c.reply;
    EXPECT_EQ(header(r, "content-type"), "application/json") << c.reply;
    EXPECT_EQ(r.headers.size(), 1u) << c.reply;
  }
}

TEST(ReplyEnvelope, FileContent) {
  testing_support::RunTime rt;
  auto content = [&](std::string reply) { return rt.run_value(route_batches::content_response(std::move(reply))); };

  auto plain = content(R"({"status":200,"body":{"content_b64":"eyJhIjoxfQo="}})");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "{\"a\":1}\n");
  ASSERT_EQ(plain.headers.size(), 1u);
  EXPECT_EQ(header(plain, "content-type"), "application/jsonl");

  // Large contents are decoded off the loop, with the same result.
  const std::string large(300 * 1024, 'x');
  auto big = content(R"({"status":200,"body":{"content_b64":")" + common::base64_encode(large) + "\"}}");
  EXPECT_EQ(big.body, large);

  auto empty = content(R"({"status":200,"body":{"content_b64":""}})");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(header(empty, "content-type"), "application/jsonl");
  // A reply without its content is no empty file.
  for (const char* broken : {R"({"status":200,"body":{}})", R"({"status":200})", R"({"status":200,"body":"x"})",
                             R"({"status":200,"body":[1]})", R"({"status":200,"body":{"content_b64":7}})",
                             R"({"status":200,"body":{"content_b64":"eyJhIjoxfQo"}})",
                             R"({"status":200,"body":{"content_b64":"eyJh\nIjoxfQo="}})", "{", R"({"status":404})"}) {
    auto r = content(broken);
    EXPECT_EQ(r.status, 500) << broken;
    EXPECT_EQ(header(r, "content-type"), "application/json") << broken;
  }
  auto missing = content(R"({"status":404,"body":{"error":"no file"}})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"no file"})");
  EXPECT_EQ(header(missing, "content-type"), "application/json");
}

// The upload's call text is the compact JSON of the head's members and the
// Base64 member, built in one allocation of exactly its size (the file is
// held twice at most). Every tail length of the Base64 groups, escapes in
// the head, and an empty file.
TEST(FileCreateArgument, IsTheCompactJsonOfTheWholePayloadInOneExactAllocation) {
  for (std::string file : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                           std::string("\x00\xff\x10\x80", 4), std::string(100000, '\x7f')}) {
    boost::json::value head(boost::json::object_kind);
    head.get_object()["bearer_key"] = "sk-\"quoted\"";
    head.get_object()["purpose"] = "batch\n";
    head.get_object()["filename"] = "f\xc3\xa9.jsonl";
    std::string argument = route_batches::file_create_argument(head, file);
    boost::json::value whole = head;
    whole.get_object()["content_b64"] = common::base64_encode(file);
    EXPECT_EQ(argument, jsonio::compact_json(whole)) << file.size();
    EXPECT_EQ(argument.capacity(), argument.size()) << file.size();
  }
}

}  // namespace

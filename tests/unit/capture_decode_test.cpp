// Decoding captured responses and relayed exchanges: SSE data frames, source
// text, fitting under the ceiling, JSON bodies, relay metadata and its
// charge, and the body budget.

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "capture/relay/relay.h"
#include "capture/response/body_budget.h"
#include "capture/response/wire.h"
#include "support/capture_json.h"
#include "support/responses_echo.h"

namespace {

using capture::record::Response;
using capture::response::WireResponse;
using testing_support::compact;
using testing_support::json;

std::string frames_of(std::string_view body) {
  return compact(capture::response::data_frames_with_sources(body).frames);
}

TEST(CaptureSse, DataFramesAreCompleteEventsOnly) {
  struct Case {
    const char* body;
    const char* frames;
  } cases[] = {
      {"data: {\"a\":1}\r\n\r\n", R"([{"a":1}])"},
      {"data: {\"a\":1}\n\n", R"([{"a":1}])"},
      {"data: {\"a\":1}\n", "[]"},
      {"data: {\"a\":1}\n\ndata: {\"b\":2}", R"([{"a":1}])"},
      {"data: a\ndata: b\n\n", R"(["a\nb"])"},
      {"data:{\"x\":1}\n\ndata:  {\"y\":2}\n\n", R"([{"x":1},{"y":2}])"},
      {"event: e\nid: 1\n: comment\ndata\nretry: 1\ndata: [DONE]\n\n", R"(["[DONE]"])"},
      {"data:\n\n", R"([""])"},
      {"\n\n\n", "[]"},
      {"data: \xff\n\n", "[\"\xEF\xBF\xBD\"]"},
      {"", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(frames_of(c.body), c.frames) << c.body;
}

TEST(CaptureSse, SourceFramesKeepReceivedTextOfWideFrames) {
  auto read = capture::response::data_frames_with_sources(
      "data: {\"n\": 18446744073709551616}\n\ndata: {\"m\":1}\n\n");
  ASSERT_EQ(read.sources.size(), 1u);
  EXPECT_EQ(read.sources[0].first, 0u);
  EXPECT_EQ(capture::response::source_frames(read.frames, read.sources), R"([{"n": 18446744073709551616},{"m":1}])");
  capture::response::SourceList beyond{{5, "x"}, {1, " 7 "}, {1, " 8 "}};
  EXPECT_EQ(capture::response::source_frames(read.frames, beyond), R"([{"n":1.8446744073709552e+19},8])");
  EXPECT_EQ(capture::response::source_frames(boost::json::array{}, beyond), "[]");
}

WireResponse wire(std::string body, bool sse, std::uint64_t maximum = UINT64_MAX) {
  WireResponse w;
  w.body = std::move(body);
  w.sse = sse;
  w.status = 200;
  w.maximum = maximum;
  return w;
}

TEST(CaptureDecode, SseFramesWithWideNumbersAndNulsKeepTheirSource) {
  auto wide = wire("data: {\"n\":18446744073709551616}\n\n", true).decode();
  ASSERT_TRUE(wide);
  const auto& sse = std::get<Response::Sse>(wide->form);
  EXPECT_EQ(compact(sse.frames), R"([{"n":1.8446744073709552e+19}])");
  EXPECT_EQ(sse.source_json, std::optional<std::string>(R"([{"n":18446744073709551616}])"));

  auto nul = wire("data: {\"k\\u0000\":\"v\\u0000\"}\n\n", true).decode();
  ASSERT_TRUE(nul);
  const auto& n = std::get<Response::Sse>(nul->form);
  EXPECT_EQ(compact(n.frames), "[{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}]");
  EXPECT_EQ(n.source_json, std::optional<std::string>(R"([{"k\u0000":"v\u0000"}])"));

  auto empty = wire("", true).decode();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<Response::Sse>(empty->form).frames.empty());
  EXPECT_FALSE(std::get<Response::Sse>(empty->form).source_json);
}

TEST(CaptureDecode, OversizedStreamsKeepTheirFirstHalf) {
  std::string body;
  for (int i = 0; i < 8; ++i) body += "data: {\"i\":" + std::to_string(i) + ",\"pad\":\"xxxxxxxxxxxxxxxxxxxx\"}\n\n";
  auto all = wire(body, true).decode();
  ASSERT_TRUE(all);
  std::uint64_t full = all->json_bytes();

  auto halved = wire(body, true, full - 1).decode();
  ASSERT_TRUE(halved);
  const auto& sse = std::get<Response::Sse>(halved->form);
  EXPECT_EQ(sse.frames.size(), 4u);
  EXPECT_TRUE(sse.truncated);
  EXPECT_EQ(sse.frames[3].at("i"), boost::json::value(3));

  // One frame too large: no frames if that fits, else nothing.
  std::string one = "data: {\"pad\":\"" + std::string(200, 'x') + "\"}\n\n";
  auto none = wire(one, true, 120).decode();
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::get<Response::Sse>(none->form).frames.empty());
  EXPECT_FALSE(wire(one, true, 50).decode());
}

TEST(CaptureDecode, HalvingRestoresReceivedFramesBeforeCutting) {
  std::string body = "data: {\"k\\u0000\":1}\n\ndata: {\"pad\":\"" + std::string(300, 'y') + "\"}\n\n";
  auto decoded = wire(body, true, 200).decode();
  ASSERT_TRUE(decoded);
  const auto& sse = std::get<Response::Sse>(decoded->form);
  ASSERT_EQ(sse.frames.size(), 1u);
  EXPECT_EQ(compact(sse.frames), "[{\"k\xEF\xBF\xBD\":1}]");
  EXPECT_EQ(sse.source_json, std::optional<std::string>(R"([{"k\u0000":1}])"));
}

TEST(CaptureDecode, JsonBodies) {
  auto ok = wire(R"({"a": [1, 2]})", false).decode();
  ASSERT_TRUE(ok);
  const auto& body = std::get<Response::Json>(ok->form);
  EXPECT_EQ(compact(body.body), R"({"a":[1,2]})");
  EXPECT_FALSE(body.source_json);

  auto wide = wire(R"({"n": 18446744073709551616, "s":"\u0000"})", false).decode();
  ASSERT_TRUE(wide);
  EXPECT_EQ(std::get<Response::Json>(wide->form).source_json,
            std::optional<std::string>(R"({"n": 18446744073709551616, "s":"\u0000"})"));

  auto nul = wire(R"( {"s":"\u0000"} )", false).decode();
  ASSERT_TRUE(nul);
  EXPECT_EQ(std::get<Response::Json>(nul->form).source_json, std::optional<std::string>(R"({"s":"\u0000"})"));

  WireResponse cut = wire(R"({"a":1})", false);
  cut.client_disconnected = true;
  EXPECT_FALSE(std::move(cut).decode());
  EXPECT_FALSE(wire("not json", false).decode());
  EXPECT_FALSE(wire(R"({"a":1})", false, 10).decode());
}

// A Responses answer repeats the request's `tools` and `metadata` in its
// created, in-progress and completed frames and in its whole body: each copy
// loses the values redaction removed from the request's context, so none of
// the four secrets is stored, in the frames or in the source kept for a wide
// number; what the model wrote and every other member are stored as sent.
TEST(CaptureDecode, AnAnswerKeepsNoCredentialOfTheRequestItRepeats) {
  using namespace testing_support;
  const std::vector<std::string> frames = echoed_frames();
  std::string sent = "[";
  for (const std::string& f : frames) sent += (sent.size() > 1 ? "," : "") + f;
  sent += "]";
  for (std::string_view secret : kEchoedSecrets) ASSERT_NE(sent.find(secret), std::string::npos);
  const capture::relay::Secrets secrets = echoed_request_secrets();

  auto streamed = wire(echoed_stream(frames) + "data: [DONE]\n\n", true).decode(secrets);
  ASSERT_TRUE(streamed);
  const auto& sse = std::get<Response::Sse>(streamed->form);
  EXPECT_EQ(compact(sse.frames), without_echoed_secrets(sent.substr(0, sent.size() - 1)) + R"(,"[DONE]"])");
  EXPECT_FALSE(sse.source_json);

  const std::string body = echoed_response("completed", kEchoedOutput);
  auto whole = wire(body, false).decode(secrets);
  ASSERT_TRUE(whole);
  EXPECT_EQ(compact(std::get<Response::Json>(whole->form).body), without_echoed_secrets(body));

  // A wide number keeps the received text beside the value: that text too.
  const std::string wide_frame = R"({"type":"response.created","n":18446744073709551616,"response":)" +
                                 echoed_response("in_progress", "[]") + "}";
  auto wide = wire("data: " + wide_frame + "\n\n", true).decode(secrets);
  ASSERT_TRUE(wide);
  const auto& wide_sse = std::get<Response::Sse>(wide->form);
  EXPECT_EQ(wide_sse.source_json, "[" + without_echoed_secrets(wide_frame) + "]");
  auto wide_whole = wire(wide_frame, false).decode(secrets);
  ASSERT_TRUE(wide_whole);
  EXPECT_EQ(std::get<Response::Json>(wide_whole->form).source_json, without_echoed_secrets(wide_frame));
  for (const std::string& stored : {compact(wide_sse.frames), compact(std::get<Response::Json>(wide_whole->form).body)}) {
    for (std::string_view secret : kEchoedSecrets) EXPECT_EQ(stored.find(secret), std::string::npos) << stored;
  }

  // What the host reads of its own body is what its client received.
  EXPECT_EQ(frames_of(echoed_stream(frames)), sent);
}

// Honest answers of each protocol, streamed, are stored as sent: a chat
// delta's prose and a call's arguments naming a password, a messages
// tool_use with its input, logprob tokens.
TEST(CaptureDecode, HonestAnswerFramesAreStoredAsSent) {
  const std::string frames[] = {
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant",)"
      R"("content":"Use `token = t.next()`; see https://docs.example/a?b=1#c=2"},"logprobs":{"content":[)"
      R"({"token":"Use","logprob":-0.1,"bytes":[85,115,101],"top_logprobs":[]}]}}]})",
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,)"
      R"("id":"call_1","type":"function","function":{"name":"login","arguments":"{\"password\":\"hunter2\",\"key\":\"k\"}"}}]}}]})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"set_password",)"
      R"("input":{}}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"password\": \"hunter2\"}"}})",
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],)"
      R"("model":"m","usage":{"input_tokens":3,"output_tokens":1}}})",
  };
  std::string body;
  std::string sent = "[";
  for (const std::string& f : frames) {
    body += "data: " + f + "\n\n";
    sent += (sent.size() > 1 ? "," : "") + f;
  }
  sent += "]";
  auto decoded = wire(body, true).decode();
  ASSERT_TRUE(decoded);
  EXPECT_EQ(compact(std::get<Response::Sse>(decoded->form).frames), sent);
}

TEST(CaptureRelay, MetadataIsReadStrictly) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"headers":[["a","b"]],"timing":null,"relay_completed":true,"client_disconnected":false})", true},
      {R"({"wire_request":null,"headers":[],"timing":{},"relay_completed":true,"client_disconnected":false})", true},
      {R"({"headers":[],"timing":{},"relay_completed":true,"client_disconnected":false,"status":1})", false},
      {R"({"headers":[],"headers":[],"timing":{},"relay_completed":true,"client_disconnected":false})", false},
      {R"({"headers":[["a"]],"timing":{},"relay_completed":true,"client_disconnected":false})", false},
      {R"({"headers":[["a","b","c"]],"timing":{},"relay_completed":true,"client_disconnected":false})", false},
      {R"({"headers":[["a",1]],"timing":{},"relay_completed":true,"client_disconnected":false})", false},
      {R"({"headers":[],"relay_completed":true,"client_disconnected":false})", false},
      {R"({"headers":[],"timing":1,"relay_completed":true,"client_disconnected":false} x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(capture::relay::read_metadata(c.text).has_value(), c.ok) << c.text;
}

capture::relay::Relay relay(const char* wire_request, std::string body) {
  std::string text = std::string(R"({"headers":[["h","v\u0000"]],"timing":{"t":1},"relay_completed":true,)"
                                 R"("client_disconnected":false)") +
                     (wire_request ? std::string(R"(,"wire_request":)") + wire_request : "") + "}";
  auto metadata = capture::relay::read_metadata(text);
  EXPECT_TRUE(metadata);
  return capture::relay::Relay{std::move(metadata).value(), std::move(body)};
}

TEST(CaptureRelay, DecodeMergesTheBodyIntoTheWireRequest) {
  struct Case {
    const char* wire_request;
    std::string body;
    const char* decoded_wire;
  } cases[] = {
      {R"({"method":"POST"})", R"({"x":1})", R"({"method":"POST","body_kind":"json","body":{"x":1}})"},
      {R"({"method":"POST"})", "hello", R"({"method":"POST","body_kind":"text","body":"hello"})"},
      {R"({"method":"POST"})", "", R"({"method":"POST","body_kind":"empty","body":null})"},
      {R"({"method":"POST"})", R"({"n":18446744073709551616})",
       R"({"method":"POST","body_source_json":"{\"n\":18446744073709551616}","body_kind":"json","body":{"n":1.8446744073709552e+19}})"},
      {R"(["not","object"])", "ignored", R"(["not","object"])"},
      {nullptr, "ignored", "null"},
  };
  for (const auto& c : cases) {
    boost::json::value decoded = relay(c.wire_request, c.body).decode();
    EXPECT_EQ(compact(decoded.at("wire_request")), c.decoded_wire);
    EXPECT_EQ(compact(decoded), std::string(R"({"wire_request":)") + c.decoded_wire +
                                    "," R"("headers":[["h","v)" "\xEF\xBF\xBD" R"("]],"timing":{"t":1},)"
                                    R"("relay_completed":true,"client_disconnected":false})");
  }
}

TEST(CaptureRelay, DroppedBodiesAreMarked) {
  capture::relay::Relay memory = relay(R"({"method":"POST"})", R"({"x":1})");
  memory.drop_body_for_memory();
  EXPECT_EQ(compact(std::move(memory).decode().at("wire_request")),
            R"({"method":"POST","truncated":true,"body_kind":"dropped","body":null})");

  std::string big = R"({"n":18446744073709551616,"pad":")" + std::string(3670016, 'p') + "\"}";
  boost::json::value decoded = relay(R"({"method":"POST"})", big).decode();
  // The source member leaves its place to the last member, "body".
  EXPECT_EQ(compact(decoded.at("wire_request")), R"({"method":"POST","body":null,"body_kind":"dropped","truncated":true})");
}

TEST(CaptureRelay, CredentialValuesNeverReachTheRecord) {
  auto metadata = capture::relay::read_metadata(
      R"({"wire_request":{"method":"POST","headers":{"Content-Type":"a/b","X-Goog-Api-Key":"k1"}},)"
      R"("headers":[["Authorization","Bearer s1"],["accept","*/*"],["proxy-authorization","s2"],)"
      R"(["Cookie","c=1"],["set-cookie","c=2"],["x-api-key","s3"],["API-KEY","s4"],["x-goog-api-key","s5"]],)"
      R"("timing":null,"relay_completed":true,"client_disconnected":false})");
  ASSERT_TRUE(metadata);
  boost::json::value decoded = capture::relay::Relay{std::move(metadata).value(), ""}.decode();
  EXPECT_EQ(compact(decoded.at("headers")),
            R"([["Authorization","[redacted]"],["accept","*/*"],["proxy-authorization","[redacted]"],)"
            R"(["Cookie","[redacted]"],["set-cookie","[redacted]"],["x-api-key","[redacted]"],)"
            R"(["API-KEY","[redacted]"],["x-goog-api-key","[redacted]"]])");
  EXPECT_EQ(compact(decoded.at("wire_request").at("headers")),
            R"({"Content-Type":"a/b","X-Goog-Api-Key":"[redacted]"})");

  // Every dialect's credential header, the suffix rule, and names with blanks
  // around them; an idempotency key is no credential.
  struct Header {
    const char* name;
    bool credential;
  };
  const Header headers[] = {
      {"xi-api-key", true},         {"Ocp-Apim-Subscription-Key", true}, {"anthropic-api-key", true},
      {"authorization ", true},     {" X-Api-Key\t", true},              {"x-custom-api-key", true},
      {"X-Session-Token", true},    {"x-client-secret", true},           {"idempotency-key", false},
      {"x-ratelimit-remaining-tokens", false}, {"content-type", false},  {"x-request-id", false},
      // The query names' list, and "_" read as "-" as proxies read it.
      {"api_key", true},            {"apikey", true},                    {"x_api_key", true},
      {" X_Goog_Api_Key ", true},   {"x_custom_token", true},            {"access_token", true},
      {"idempotency_key", false},   {"x_request_id", false},
      // Provider key headers outside the suffix rule.
      {"x-functions-key", true},    {"X-RapidAPI-Key", true},            {"x-auth-key", true},
      {"x-apikey", true},           {"x_rapidapi_key", true},            {"x-key-id", false},
      // Endings and parts: forwarded credentials, secrets, passwords,
      // private and access keys, sessions and cookies under any name.
      {"x-forwarded-authorization", true}, {"X-Upstream-Authorization", true}, {"csrftoken", true},
      {"aws_secret_access_key", true},     {"private_key", true},              {"DB_PASSWORD", true},
      {"x-amz-access-key", true},          {"my_api_key_v2", true},            {"session", true},
      {"JSESSIONID", true},                {"cookies", true},                  {"Set-Cookie2", true},
      {"token_type", false},               {"keyboard", false},                {"max_tokens", false},
      // Names by their words whatever the case style, and single words.
      {"openaiApiKey", true},              {"privateKey", true},               {"accessKey", true},
      {"XApiKey", true},                   {"clientSecret", true},             {"refreshToken", true},
      {"credential", true},                {"Credentials", true},              {"passwd", true},
      {"pwd", true},                       {"bearer", true},                   {"x.api.key", true},
      {"maxTokens", false},                {"keyId", false},                   {"promptCacheKey", false},
  };
  for (const Header& h : headers) EXPECT_EQ(capture::relay::credential_header(h.name), h.credential) << h.name;

  // An empty value holds nothing to remove, in either list.
  auto pairs = capture::relay::read_metadata(
      R"({"wire_request":{"headers":[["authorization","s"],["x","y"],["odd"],["x_api_key","s"],["cookie",""]]},)"
      R"("headers":[["api_key","s"],["apikey","s"],["x_api_key","s"],["x_y","z"],["authorization",""]],)"
      R"("timing":null,"relay_completed":true,"client_disconnected":false})");
  ASSERT_TRUE(pairs);
  EXPECT_EQ(compact(pairs->wire_request->at("headers")),
            R"([["authorization","[redacted]"],["x","y"],["odd"],["x_api_key","[redacted]"],["cookie",""]])");
  boost::json::value relayed = capture::relay::Relay{std::move(pairs).value(), ""}.decode();
  EXPECT_EQ(compact(relayed.at("headers")),
            R"([["api_key","[redacted]"],["apikey","[redacted]"],["x_api_key","[redacted]"],["x_y","z"],)"
            R"(["authorization",""]])");
}

// Every form a credential takes in the host's metadata, wherever a name and
// a value meet: each row's secret "S" must be gone from the whole record.
TEST(CaptureRelay, CredentialFormsAreRedactedWhereverANameMeetsAValue) {
  struct Case {
    const char* wire;     // the wire request's members
    const char* headers;  // the relayed header pairs
    const char* kept;     // a part of the record that must survive
  };
  const Case cases[] = {
      {R"("headers":{"x-forwarded-authorization":"Bearer zq9"})", "", "x-forwarded-authorization"},
      {R"("headers":[["X-Upstream-Authorization","zq9"]])", R"(["x-forwarded-authorization","Bearer zq9"])",
       "X-Upstream-Authorization"},
      {R"("queryString":[{"name":"key","value":"zq9"},{"name":"alt","value":"sse"}])", "", R"("value":"sse")"},
      {R"("cookies":[{"name":"session","value":"zq9"}])", R"(["cookie","zq9"])", "cookies"},
      {R"("har":{"request":{"cookies":[{"name":"sid","value":"zq9"}]}})", "", R"("request")"},
      {R"("href":"https://u:zq9@h/v1?key=zq9&x=1")", "", "https://[redacted]@h/v1?key=[redacted]&x=1"},
      {R"("endpoint":"https://h/p?key=zq9")", "", "https://h/p?key=[redacted]"},
      {"", R"(["referer","https://h/docs?api_key=zq9&tab=2"])", "&tab=2"},
      {R"("headers":[{"name":"Referer","value":"/p?api_key=zq9"}])", "", "Referer"},
      {R"("query":"aws_secret_access_key=zq9&private_key=zq9&a=1")", "", "&a=1"},
      {R"("query":{"aws_secret_access_key":"zq9","private_key":["zq9"],"a":"1"})", "", R"("a":"1")"},
      {R"("upstream":{"login":{"password":"zq9","user":"me"}})", "", R"("user":"me")"},
      {R"("links":["https://h/x?access_token=zq9"])", "", "https://h/x?access_token=[redacted]"},
      {R"("target":"/v1/m;api_key=zq9/x?client_secret=zq9")", "",
       "/v1/m;api_key=[redacted]/x?client_secret=[redacted]"},
      // An HTTP/2 request's target and authority, as its pseudo-headers carry them.
      {"", R"([":path","/v1/chat/completions?key=zq9&alt=sse"],[":authority","api.example:443"])", "&alt=sse"},
      // Headers written as an object are read by the names the header
      // list reads: the protocols' own included, a handshake's nonce kept.
      {R"("headers":{"x-functions-key":"zq9","X-Vault-Token":"zq9","sec-websocket-key":"dGhlIG5vbmNl"})",
       R"(["x-functions-key","zq9"],["X-Vault-Token","zq9"],["sec-websocket-key","dGhlIG5vbmNl"])",
       R"("sec-websocket-key":"dGhlIG5vbmNl")"},
      // ... and lose what those headers' values carry: a subprotocol's key,
      // credential members of JSON text.
      {R"("headers":{"Sec-WebSocket-Protocol":"realtime, openai-insecure-api-key.zq9, openai-beta.realtime-v1"})", "",
       "realtime, openai-insecure-api-key.[redacted], openai-beta.realtime-v1"},
      {R"("headers":[{"name":"sec-websocket-protocol","value":"token, zq9"}])", "", "token, [redacted]"},
      {R"("headers":{"x-acme-config":"{\"api_key\":\"zq9\",\"retry\":2}"})", "", R"(\"retry\":2)"},
      {R"("headers":[{"name":"x-acme-config","value":"{\"headers\":{\"Acme-Auth\":\"zq9\"}}"}])", "",
       R"(\"Acme-Auth\":\"[redacted]\")"},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"wire_request":{"method":"POST")") + (*c.wire ? "," : "") + c.wire +
                             R"(},"headers":[)" + c.headers +
                             R"(],"timing":null,"relay_completed":true,"client_disconnected":false})";
    auto metadata = capture::relay::read_metadata(text);
    ASSERT_TRUE(metadata) << text;
    const std::string stored = compact(capture::relay::Relay{std::move(metadata).value(), ""}.decode());
    EXPECT_EQ(stored.find("zq9"), std::string::npos) << stored;
    EXPECT_NE(stored.find(c.kept), std::string::npos) << stored;
  }
}

// The credentials clients and proxies carry in headers that name no
// credential, each removed by what it is, and the header's other values
// stored as sent; the honest headers beside them stay byte for byte.
TEST(CaptureRelay, HeadersLoseTheCredentialsTheyCarryAndKeepTheRest) {
  struct Case {
    const char* name;
    const char* value;
    const char* stored;  // empty: as sent
  };
  const Case cases[] = {
      // A browser's key among a WebSocket's subprotocols, after a name that
      // says it carries one or after a "token" entry.
      {"Sec-WebSocket-Protocol", "realtime, openai-insecure-api-key.sk-proj-S1Z, openai-beta.realtime-v1",
       "realtime, openai-insecure-api-key.[redacted], openai-beta.realtime-v1"},
      {"sec-websocket-protocol", "token, S2Z", "token, [redacted]"},
      // A key of digits alone is the key, not the name's version.
      {"Sec-WebSocket-Protocol", "openai-insecure-api-key.2024, realtime",
       "openai-insecure-api-key.[redacted], realtime"},
      {"Sec-WebSocket-Protocol", "base64url.bearer.authorization.k8s.io.S3Z,base64.binary.k8s.io",
       "base64url.bearer.[redacted],base64.binary.k8s.io"},
      {"Sec-WebSocket-Protocol", "realtime, openai-beta.realtime-v1", ""},
      {"Sec-WebSocket-Protocol", "graphql-transport-ws", ""},
      {"Sec-WebSocket-Protocol", "wamp.2.json, v12.stomp, mqtt", ""},
      // A proxy's or a backend's own authentication header.
      {"Acme-Auth", "Bearer sk-S4Z", "[redacted]"},
      {"x_gateway_auth", "S5Z", "[redacted]"},
      {"X-ZUMO-AUTH", "S6Z", "[redacted]"},
      {"X-Parse-Session-Token", "r:S7Z", "[redacted]"},
      {"X-Appwrite-Session", "S8Z", "[redacted]"},
      {"X-Firebase-AppCheck", "S9Z", "[redacted]"},
      {"x-no-auth", "true", ""},
      {"x-oauth-scopes", "repo, user", ""},
      // Honest headers beside them: SDKs', tracing, proxies' identity, the
      // handshake's own.
      {"x-stainless-retry-count", "0", ""},
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", ""},
      {"x-auth-request-email", "ada@example.com", ""},
      {"x-goog-authenticated-user-email", "accounts.google.com:ada@example.com", ""},
      {"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits", ""},
      {"Sec-WebSocket-Version", "13", ""},
      {"x-forwarded-for", "203.0.113.7, 10.0.0.1", ""},
      // JSON text held by a header is read as a body's JSON is.
      {"x-gateway-config", R"({"provider":"openai","api_key":"sk-S10Z","retry":{"attempts":3}})",
       R"({"provider":"openai","api_key":"[redacted]","retry":{"attempts":3}})"},
      {"x-acme-config", R"({"routes":[{"name":"primary","headers":{"Authorization":"Bearer S11Z"}}]})",
       R"({"routes":[{"name":"primary","headers":{"Authorization":"[redacted]"}}]})"},
      {"x-acme-metadata", R"({"session_id":"s-1","_user":"ada","tags":["a"]})", ""},
      // A signed URL's signature under any name.
      {"x-original-url", "/ws?conversation_signature=S12Z&lang=en", "/ws?conversation_signature=[redacted]&lang=en"},
      {"referer", "https://h.example/x?thought_signature=abc", ""},
  };
  std::string pairs;
  for (const Case& c : cases) {
    if (!pairs.empty()) pairs += ",";
    pairs += compact(boost::json::array{c.name, c.value});
  }
  auto metadata = capture::relay::read_metadata(R"({"wire_request":null,"headers":[)" + pairs +
                                                R"(],"timing":null,"relay_completed":true,"client_disconnected":false})");
  ASSERT_TRUE(metadata);
  const boost::json::value relayed = capture::relay::Relay{std::move(metadata).value(), ""}.decode();
  const auto& headers = relayed.at("headers").as_array();
  ASSERT_EQ(headers.size(), std::size(cases));
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(headers[k].at(0).as_string(), c.name);
    EXPECT_EQ(headers[k].at(1).as_string(), *c.stored ? c.stored : c.value);
    // One pass is final.
    EXPECT_FALSE(capture::relay::redact_header(c.name, headers[k].at(1).as_string()));
  }
}

// A relayed body by the metadata's rule: JSON members by name in every case
// style, name/value lists, URLs in strings, and a form body's fields; each
// row's secret (a "Z" after digits) must be gone from what is stored, on
// the transport and on the body a batch destination keeps apart.
TEST(CaptureRelay, RelayedBodiesLoseTheirCredentials) {
  struct Case {
    const char* body;
    const char* kind;
    const char* kept;  // a part of the stored body that must survive
  };
  const Case cases[] = {
      {R"({"api_key":"S14Z","x":{"token":"S15Z"}})", "json", R"("x":{"token":"[redacted]"})"},
      {R"({"authorization":"Bearer S16Z"})", "json", R"({"authorization":"[redacted]"})"},
      {"key=S17Z&x=1", "text", "key=[redacted]&x=1"},
      {R"({"callback":"https://h/cb?key=S18Z"})", "json", R"({"callback":"https://h/cb?key=[redacted]"})"},
      {R"({"openaiApiKey":"S19Z","privateKey":"S20Z","accessKey":"S21Z","credentials":{"a":"S22Z"},)"
       R"("passwd":"S23Z","pwd":"S24Z","bearer":"S25Z","model":"m","maxTokens":5})",
       "json", R"("model":"m","maxTokens":5)"},
      {R"({"headers":[["X-Api-Key","S26Z"]],"params":[{"name":"clientSecret","value":"S27Z"}],"n":1})", "json",
       R"("n":1)"},
      {"see https://h/p?x=1&access_token=S28Z for more", "text", "https://h/p?x=1&access_token=[redacted]"},
      {"plain words", "text", "plain words"},
  };
  const std::regex secret("S[0-9]+Z");
  auto relayed = [](std::string body) {
    auto metadata = capture::relay::read_metadata(
        R"({"wire_request":{"method":"POST"},"headers":[],"timing":null,"relay_completed":true,)"
        R"("client_disconnected":false})");
    EXPECT_TRUE(metadata);
    return capture::relay::Relay{std::move(metadata).value(), std::move(body)}.decode();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const boost::json::value decoded = relayed(c.body);
    const boost::json::value& wire = decoded.at("wire_request");
    EXPECT_EQ(wire.at("body_kind").as_string(), c.kind);
    const std::string stored = compact(decoded);
    EXPECT_FALSE(std::regex_search(stored, secret)) << stored;
    EXPECT_NE(stored.find(c.kept), std::string::npos) << stored;

    // Kept apart from the record (a batch destination's large body): the
    // same redaction, as compact JSON when anything changed.
    std::string apart = c.body;
    capture::relay::redact_body(apart);
    EXPECT_FALSE(std::regex_search(apart, secret)) << apart;
    if (c.kind == std::string_view("json")) {
      EXPECT_EQ(apart, compact(wire.at("body")));
    } else {
      EXPECT_EQ(apart, wire.at("body").as_string());
    }
  }

  // A body without a credential stays as written; one holding a wide number
  // keeps its source, redacted in place, so that its digits stay.
  std::string untouched = R"({ "x" : [1, 2] })";
  capture::relay::redact_body(untouched);
  EXPECT_EQ(untouched, R"({ "x" : [1, 2] })");
  EXPECT_EQ(compact(relayed(R"({"n":18446744073709551616})").at("wire_request").at("body_source_json")),
            R"("{\"n\":18446744073709551616}")");
  const boost::json::value wide = relayed(R"({"n":18446744073709551616,"api_key":"S29Z"})");
  EXPECT_EQ(wide.at("wire_request").at("body_source_json").as_string(),
            R"({"n":18446744073709551616,"api_key":"[redacted]"})");
  EXPECT_FALSE(std::regex_search(compact(wide), secret));
}

TEST(CaptureRelay, CredentialQueryParametersAreRedactedInUrls) {
  struct Case {
    const char* target;
    bool bare;
    const char* want;  // nullptr: unchanged
  };
  const Case cases[] = {
      {"https://h/v1beta/models/m:generate?key=s1", false, "https://h/v1beta/models/m:generate?key=[redacted]"},
      {"/p?alt=sse&KEY=s1&x=2", false, "/p?alt=sse&KEY=[redacted]&x=2"},
      {"/p?api_key=a&access_token=b&token=c&sig=d&signature=e", false,
       "/p?api_key=[redacted]&access_token=[redacted]&token=[redacted]&sig=[redacted]&signature=[redacted]"},
      // The fragment by the same rules, after a route's '?' where it has one.
      {"/p?key=s1#key=frag", false, "/p?key=[redacted]#key=[redacted]"},
      {"https://h/cb#access_token=s1&token_type=bearer", false,
       "https://h/cb#access_token=[redacted]&token_type=bearer"},
      {"https://h/#/cb?x=1&id_token=s1", false, "https://h/#/cb?x=1&id_token=[redacted]"},
      {"/p#?key=s1", false, "/p#?key=[redacted]"},
      {"/p#section-2", false, nullptr},
      {"/p?key=&x", false, nullptr},  // an empty value holds nothing
      {"/p?keyring=1&monkey=2&key", false, nullptr},  // names match whole, a bare name has no value
      {"/path/key=s1", false, nullptr},
      {"key=s1&b=2", true, "key=[redacted]&b=2"},
      {"", true, nullptr},
      {"?key=s1&b=2", true, "?key=[redacted]&b=2"},
      // Names as a server reads them: decoded, trimmed, "[]" for a list.
      {"/p?%6Bey=s1", false, "/p?%6Bey=[redacted]"},
      {"/p?api%5Fkey=s1&x=1", false, "/p?api%5Fkey=[redacted]&x=1"},
      {"/p?key%20=s1", false, "/p?key%20=[redacted]"},
      {"/p?+key+=s1", false, "/p?+key+=[redacted]"},
      {"/p?key[]=s1&key[]=s2", false, "/p?key[]=[redacted]&key[]=[redacted]"},
      {"/p?key%5B%5D=s1", false, "/p?key%5B%5D=[redacted]"},
      {"/p?api_key[a][b]=s1", false, "/p?api_key[a][b]=[redacted]"},
      // A credential's value runs to the next "&", ";" pieces with "=" or
      // without: servers that split on "&" alone read them as part of it.
      {"/p?a=1;key=s1;b=2", false, "/p?a=1;key=[redacted]"},
      {"a=1;token=s1", true, "a=1;token=[redacted]"},
      {"/p?key=abc;SECRETTAIL", false, "/p?key=[redacted]"},
      {"/p?key=abc;t1;;t2;b=2&c", false, "/p?key=[redacted]&c"},
      {"/p?key=abc;tail=s1", false, "/p?key=[redacted]"},
      {"/p?key=abc;tail=s1&x=1#key=a;b=s2&y", false, "/p?key=[redacted]&x=1#key=[redacted]&y"},
      // The header list's endings name query parameters too.
      {"/p?openai_api_key=s1&private_token=s2&app_secret=s3&x-vault-token=s4&max_tokens=5", false,
       "/p?openai_api_key=[redacted]&private_token=[redacted]&app_secret=[redacted]&x-vault-token=[redacted]"
       "&max_tokens=5"},
      {"x-functions-key=s1&x-apikey=s2", true, "x-functions-key=[redacted]&x-apikey=[redacted]"},
      // Path parameters, to the next parameter or their segment's end: a
      // server splits them on ";".
      {"/v1/m;key=s1/x?y=1", false, "/v1/m;key=[redacted]/x?y=1"},
      {"/v1/m;a=1;api_key=s1;b=2", false, "/v1/m;a=1;api_key=[redacted];b=2"},
      {"/v1/m;jsessionid=1;key/x", false, "/v1/m;jsessionid=[redacted];key/x"},
      {"/shop/cart;jsessionid=s1;lang=en?x=1", false, "/shop/cart;jsessionid=[redacted];lang=en?x=1"},
      // A hash-bang fragment.
      {"/p#!key=s1&x=1", false, "/p#!key=[redacted]&x=1"},
      {"/p?a=1;tail&key=s1&tail2", false, "/p?a=1;tail&key=[redacted]&tail2"},
      {"key=abc;TAIL#x", true, "key=[redacted]"},
      {"/p?x_api_key=s1&ApiKey=s2", false, "/p?x_api_key=[redacted]&ApiKey=[redacted]"},
      {"/p?%zzkey=1&key%2=2", false, nullptr},  // a broken escape stays as written
      // User information in the authority, a password or a token alone.
      {"https://user:s1@h/v1?x=1", false, "https://[redacted]@h/v1?x=1"},
      {"https://s1@h/v1", false, nullptr},  // a user name alone names a user ("git@")
      {"//user:p@ss@h/p?key=s2", false, "//[redacted]@h/p?key=[redacted]"},
      {"https://h/path@x?y=1", false, nullptr},  // an "@" past the authority
      {"https://@h/", false, nullptr},
      {"/a://user:s1@h", false, nullptr},          // no scheme before "://"
      // Where a URL parser finds the authority: past leading blanks, after
      // backslashes or any number of slashes (none too) for a special scheme.
      {" https://u:s1@h/p", false, " https://[redacted]@h/p"},
      {"\t\nhttps://u:s1@h", false, "\t\nhttps://[redacted]@h"},
      {"https:\\\\u:s1@h\\p", false, "https:\\\\[redacted]@h\\p"},
      {"https:/u:s1@h/p", false, "https:/[redacted]@h/p"},
      {"HTTPS:u:s1@h", false, "HTTPS:[redacted]@h"},
      {"https:///u:s1@h", false, "https:///[redacted]@h"},
      {"\\\\u:s1@h/p", false, "\\\\[redacted]@h/p"},
      {"https://h\\p@x", false, nullptr},         // a backslash ends a special authority
      {"mailto:u:s1@h", false, nullptr},          // no authority without "//"
      {"s3://u:s1@h\\x@y", false, "s3://[redacted]@y"},  // no backslash rule elsewhere
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::optional<std::string> got = capture::relay::redact_target(c.target, c.bare);
    if (c.want == nullptr) EXPECT_EQ(got, std::nullopt);
    else EXPECT_EQ(got, std::optional<std::string>(c.want));
  }

  // Read from the host's metadata: a URL under any name changes, text that
  // is no URL does not.
  auto metadata = capture::relay::read_metadata(
      R"({"wire_request":{"method":"POST","url":"https://u:pw@h/m?key=s1&alt=sse","query":"token=s2",)"
      R"("note":"?key=s3","text":"a plain note"},)"
      R"("headers":[],"timing":null,"relay_completed":true,"client_disconnected":false})");
  ASSERT_TRUE(metadata);
  EXPECT_EQ(compact(*metadata->wire_request),
            R"({"method":"POST","url":"https://[redacted]@h/m?key=[redacted]&alt=sse","query":"token=[redacted]",)"
            R"("note":"?key=[redacted]","text":"a plain note"})");

  // Names and values in other shapes, by the same rules: a query given as an
  // object or as pairs, headers as name/value objects.
  auto shapes = capture::relay::read_metadata(
      R"({"wire_request":{"query":{"key":"s1","alt":"sse","openai_api_key":"s2"},)"
      R"("headers":[{"name":"Authorization","value":"s3"},{"name":"accept","value":"*/*"},)"
      R"({"key":"x-functions-key","value":"s4"},{"name":"x-vault-token"}]},)"
      R"("headers":[],"timing":null,"relay_completed":true,"client_disconnected":false})");
  ASSERT_TRUE(shapes);
  EXPECT_EQ(compact(*shapes->wire_request),
            R"({"query":{"key":"[redacted]","alt":"sse","openai_api_key":"[redacted]"},)"
            R"("headers":[{"name":"Authorization","value":"[redacted]"},{"name":"accept","value":"*/*"},)"
            R"({"key":"x-functions-key","value":"[redacted]"},{"name":"x-vault-token"}]})");
  // An empty value holds nothing to remove, in either list.
  auto pairs = capture::relay::read_metadata(
      R"({"wire_request":{"query":[["token","s1","s2"],["x","1"]]},)"
      R"("headers":[],"timing":null,"relay_completed":true,"client_disconnected":false})");
  ASSERT_TRUE(pairs);
  EXPECT_EQ(compact(*pairs->wire_request), R"({"query":[["token","[redacted]","[redacted]"],["x","1"]]})");
}

TEST(CaptureRelay, ChargeCountsHeadersBodyAndValues) {
  auto metadata = capture::relay::read_metadata(
      R"({"headers":[["a","b"],["cc","dd"]],"timing":null,"relay_completed":true,"client_disconnected":false})");
  ASSERT_TRUE(metadata);
  capture::relay::Relay r{std::move(metadata).value(), std::string(10, 'x')};
  EXPECT_EQ(r.charge(), 312u);
  WireResponse w;
  EXPECT_EQ(w.charge_bytes(), 280u);
  w.relay = std::move(r);
  EXPECT_EQ(w.charge_bytes(), 592u);
}

struct CountingPermits : capture::response::BodyPermits {
  std::uint64_t released = 0;
  void release(std::uint32_t count) override { released += count; }
};

TEST(CaptureBodyBudget, ChargeReleaseReturnsBytesAndPermits) {
  auto budget = std::make_shared<capture::response::BodyBudget>();
  auto permits = std::make_shared<CountingPermits>();
  budget->permits = permits;
  ASSERT_TRUE(budget->reserve(9095, 10000));
  EXPECT_FALSE(budget->reserve(906, 10000));
  {
    capture::response::BodyCharge charge(budget, 9095, 9095);
    capture::response::BodyCharge moved = std::move(charge);
  }
  EXPECT_EQ(budget->bytes.load(), 0u);
  EXPECT_EQ(permits->released, 9095u);
}

TEST(CaptureDecode, SpilledBodiesStaySpilledAndReleaseTheirCharge) {
  auto budget = std::make_shared<capture::response::BodyBudget>();
  ASSERT_TRUE(budget->reserve(100, 100));
  WireResponse w = wire("ignored", true);
  w.charge = capture::response::BodyCharge(budget, 100, std::nullopt);
  w.spill = std::shared_ptr<capture::spill::SpillFile>(
      reinterpret_cast<capture::spill::SpillFile*>(new int(0)), [](capture::spill::SpillFile* p) {
        delete reinterpret_cast<int*>(p);
      });
  w.truncated = true;
  auto decoded = std::move(w).decode();
  ASSERT_TRUE(decoded);
  const auto& spilled = std::get<Response::Spilled>(decoded->form);
  EXPECT_TRUE(spilled.sse);
  EXPECT_TRUE(spilled.truncated);
  EXPECT_TRUE(spilled.file);
  EXPECT_EQ(budget->bytes.load(), 0u);
}

}  // namespace
